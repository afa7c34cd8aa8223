// The QUIC library's own debug logger, apart from the process logger.
//
// Its level comes from the environment variable FENNIX_LOG_LEVEL, read once at process
// start (case-insensitive): "error" 1, "warn" 2, "info" 3, "debug1" 4, "debug2" 5,
// "debug" 6; unset or empty 0. Any other value leaves 0 and prints a notice on standard
// error. The level is written once at start and only read afterwards.
//
// Lines are "YYYY/MM/DD hh:mm:ss file.cc:123 message" (local time) on standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"

namespace quic::utils {

enum class LogLevel : int {
  kNothing = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug1 = 4,
  kDebug2 = 5,
  kDebug = 6,
};

// The notice for an unknown FENNIX_LOG_LEVEL value, followed by a line end.
inline constexpr std::string_view kInvalidLogLevelNotice = "invalid fennix log level, see ";
inline constexpr std::string_view kLogLevelDocs = "README.md";

LogLevel GetLogLevel();

// True when the level is "debug" (6). Lines gated by it go to the process logger.
bool Debug();
// The gates of Debugf1 (debug1 and above) and Debugf2 (debug2 and above).
bool Debugf1Enabled();
bool Debugf2Enabled();

// The level a FENNIX_LOG_LEVEL value names (case-insensitive); none for an unknown value.
std::optional<LogLevel> ParseLogLevel(std::string_view value);

// Reads FENNIX_LOG_LEVEL and sets the level, printing the notice for an unknown value to
// `notice_fd`. Runs once at start; exposed so tests can repeat it.
void ReadLogLevelFromEnv(int notice_fd = 2);

// Writes "file:line text" (file reduced to its base name) as one line to the library's
// standard error logger. The text is finished; logMessage below formats it first.
void LogLine(std::string_view file, int line, std::string_view text);

// A format text with the position of the call that gave it: Debugf1("...", v) records
// the caller's file and line without a macro.
struct FormatAt {
  template <typename S>
  // The builtins rather than std::source_location: clang 14 with this standard library has
  // no source_location, and the fuzz build uses clang.
  FormatAt(const S& f,  // NOLINT(google-explicit-constructor)
           const char* file_name = __builtin_FILE(), int line_number = __builtin_LINE())
      : format(f), file(file_name), line(line_number) {}
  std::string_view format;
  std::string_view file;
  int line;
};

// Formats the values into the format and writes the line with the caller's position.
template <typename... Args>
void logMessage(FormatAt format, const Args&... args) {
  LogLine(format.file, format.line, base::Sprintf(format.format, args...));
}

// Write through logMessage only when the level is debug1 or above (Debugf1), debug2 or above
// (Debugf2). The values are formatted only then.
template <typename... Args>
void Debugf1(FormatAt format, const Args&... args) {
  if (Debugf1Enabled()) logMessage(format, args...);
}
template <typename... Args>
void Debugf2(FormatAt format, const Args&... args) {
  if (Debugf2Enabled()) logMessage(format, args...);
}

// For tests: the level and where the standard error logger writes, with the clock it reads.
void SetLogLevelForTesting(LogLevel level);
void SetLogOutputForTesting(int fd, const base::Clock* clock);

}  // namespace quic::utils
