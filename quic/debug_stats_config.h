// What the environment asks of a session's debug dumps (DBG_STATS: the period in seconds,
// DBG_KEEP: dump every path and stream each time, DBG_PATH: the one-line path summary), and
// how a long dump text is cut into log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quic {

// Texts this long or longer are logged one line at a time.
inline constexpr size_t kDumpSplitBytes = 4032;

struct DebugStatsConfig {
  base::Duration interval;  // zero: no periodic dumps
  bool keep = false;
  bool pathMode = false;
};

// From the three variables (none: unset) and whether the logger is at debug or trace level.
// A value that is not a number means no dumps; one that is negative or below 1 ms cannot drive
// a ticker and also means no dumps, with a warning.
DebugStatsConfig ParseDebugStatsConfig(std::optional<std::string_view> dbgStats,
                                       std::optional<std::string_view> dbgKeep,
                                       std::optional<std::string_view> dbgPath,
                                       bool debugLogging);
// The same, from the process environment.
DebugStatsConfig ReadDebugStatsConfig(bool debugLogging);

// One piece for a text shorter than kDumpSplitBytes; otherwise the pieces between the line
// ends, the empty piece after the last one included.
std::vector<std::string_view> SplitDumpText(std::string_view text);

}  // namespace quic
