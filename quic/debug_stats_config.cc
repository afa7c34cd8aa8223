/*
 * Turns three environment values into the period and switches of the debug dumps, and cuts long
 * dump texts into lines. ReadDebugStatsConfig only fetches the variables; ParseDebugStatsConfig
 * makes the decisions from its arguments, so it can be tested without touching the environment. An
 * interval left at zero means no periodic dumps, while the two switches are set regardless.
 */
#include "quic/debug_stats_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/log.h"

namespace quic {

namespace {
bool Set(const std::optional<std::string_view>& v) { return v && !v->empty(); }

// Seconds as a decimal number, or none.
std::optional<double> ParseSeconds(std::string_view s) {
  // from_chars rejects a leading plus sign, so one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && p == end) return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  // The whole text must be used, so "5s" is no number. NaN has to stop here: it would pass both
  // comparisons in the caller and reach the integer cast.
  if (ec != std::errc() || p != end || std::isnan(v)) return std::nullopt;
  return v;
}
}  // namespace

DebugStatsConfig ParseDebugStatsConfig(std::optional<std::string_view> dbgStats,
                                       std::optional<std::string_view> dbgKeep,
                                       std::optional<std::string_view> dbgPath,
                                       bool debugLogging) {
  DebugStatsConfig c;
  c.keep = Set(dbgKeep) || debugLogging;
  c.pathMode = Set(dbgPath);
  if (!Set(dbgStats)) {
    c.interval = debugLogging ? base::kSecond : base::Duration();
    return c;
  }
  const std::optional<double> seconds = ParseSeconds(*dbgStats);
  // An explicit 0 or a non-number beats the debug logger's one-second default, silently.
  if (!seconds || *seconds == 0) return c;
  const double ms = std::floor(*seconds * 1000);
  if (ms < 1) {
    LOG_WARN("DBG_STATS=%s is not an interval of 1 ms or more: no debug stats", *dbgStats);
    return c;
  }
  // The cap comes before the cast, which is undefined for values int64_t cannot hold, such as
  // infinity.
  c.interval = ms >= 9.2e15 ? base::Duration::Max()
                            : base::Duration::Milliseconds(static_cast<int64_t>(ms));
  return c;
}

DebugStatsConfig ReadDebugStatsConfig(bool debugLogging) {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  return ParseDebugStatsConfig(env("DBG_STATS"), env("DBG_KEEP"), env("DBG_PATH"), debugLogging);
}

// The pieces point into the text, so the caller must keep it alive while using them.
std::vector<std::string_view> SplitDumpText(std::string_view text) {
  if (text.size() < kDumpSplitBytes) return {text};
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

}  // namespace quic
