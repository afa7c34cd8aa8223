/*
 * Keeps one process-wide log level in an atomic and writes finished text as single lines to a
 * descriptor, standard error unless a test redirects it. A static initialiser takes the level from
 * the environment; Debugf1 and Debugf2 then ask the gates here before they format and reach
 * LogLine. LogLine itself does not look at the level. Descriptor and clock sit in one shared
 * object whose mutex is held for the whole write, so lines from several threads do not mix.
 */
#include "quic/internal/utils/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/logger.h"

namespace quic::utils {

namespace {

// Constant-initialised, so any use before the start-up read sees 0.
std::atomic<LogLevel> g_level{LogLevel::kNothing};

struct StderrLogger {
  std::mutex mu;
  int fd = 2;
  const base::Clock* clock = nullptr;
};

// Allocated on first use and never deleted, so a line logged while static objects are destroyed at
// exit still finds a live mutex.
StderrLogger& Output() {
  static StderrLogger* out = new StderrLogger();
  return *out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The level is read while the process starts, before any task could log.
[[maybe_unused]] const bool g_level_read = [] {
  ReadLogLevelFromEnv(2);
  return true;
}();

}  // namespace

LogLevel GetLogLevel() { return g_level.load(std::memory_order_relaxed); }
bool Debug() { return GetLogLevel() == LogLevel::kDebug; }
bool Debugf1Enabled() { return GetLogLevel() > LogLevel::kInfo; }
bool Debugf2Enabled() { return GetLogLevel() > LogLevel::kDebug1; }

std::optional<LogLevel> ParseLogLevel(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    // Folds ASCII letters only, whatever the locale: 'D' is 68 and becomes 100, 'd'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower.empty()) return LogLevel::kNothing;
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "debug1") return LogLevel::kDebug1;
  if (lower == "debug2") return LogLevel::kDebug2;
  if (lower == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void ReadLogLevelFromEnv(int notice_fd) {
  const char* env = std::getenv("FENNIX_LOG_LEVEL");
  std::optional<LogLevel> level = ParseLogLevel(env ? env : "");
  // An unset variable was parsed as empty text and gave kNothing, so just unknown names get here.
  if (!level) {
    std::string notice(kInvalidLogLevelNotice);
    notice += kLogLevelDocs;
    notice += '\n';
    base::WriteAllFd(notice_fd, notice);
    level = LogLevel::kNothing;
  }
  g_level.store(*level, std::memory_order_relaxed);
}

void LogLine(std::string_view file, int line, std::string_view text) {
  StderrLogger& out = Output();
  std::lock_guard<std::mutex> l(out.mu);
  const base::Clock& clock = out.clock ? *out.clock : base::SystemClock();
  time_t secs = static_cast<time_t>(clock.WallNow().UnixSeconds());
  tm p{};
  localtime_r(&secs, &p);
  char head[48];
  snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", p.tm_year + 1900, p.tm_mon + 1,
           p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  std::string entry = head;
  entry += BaseName(file);
  entry += ':';
  entry += std::to_string(line);
  entry += ' ';
  entry += text;
  // The head ends in a space, so entry is not empty and back() is valid. Text that brings its own
  // line feed gets no second one.
  if (entry.back() != '\n') entry += '\n';
  base::WriteAllFd(out.fd, entry);
}

void SetLogLevelForTesting(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }

void SetLogOutputForTesting(int fd, const base::Clock* clock) {
  StderrLogger& out = Output();
  std::lock_guard<std::mutex> l(out.mu);
  out.fd = fd;
  out.clock = clock;
}

}  // namespace quic::utils
