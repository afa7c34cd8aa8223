// The process logger: one leveled logger shared by every task.
//
// Each entry is one line of key=value pairs, "time", "level", "msg", "file", then further
// fields in key order. A value is bare when it holds only ASCII letters, digits and
// - . / _ @ ^ +, otherwise it is double-quoted with backslash escapes.
//
// Two forms: the initial one (RFC 3339 time, no "file"), used until SetCustomerFormat, and
// the customer one (local time with microseconds, "file" = base name:line). With the log file
// disabled and a terminal on standard output the console form (coloured, for people) is used.
//
// Entries go to standard output and then, unless disabled, to the rotating log file; one
// lock covers both writes, so entries never interleave and both outputs see the same order.
// The message arrives finished: call sites check Enabled() before building it (base/log.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/rotating_file.h"

namespace base {

class LogCapture;

// From the most to the least severe. A level admits entries of its own severity and above.
enum class LogLevel : int32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LogLevelText(LogLevel level);

// The level named by a logLevel option text: only "info", "warn", "debug", "fatal" and
// "trace", exactly and case-sensitively. Anything else gives nothing.
std::optional<LogLevel> ParseLogLevelOption(std::string_view text);

struct LogField {
  std::string_view key;
  std::string_view value;
};

// Appends `value` bare or quoted, by the rule above.
void AppendLogValue(std::string& out, std::string_view value);

// Writes all of data to fd, retrying short writes and EINTR a bounded number of times; a stuck
// or closed output loses the data.
void WriteAllFd(int fd, std::string_view data);

class Logger {
 public:
  struct Options {
    int stdout_fd = 1;
    int stderr_fd = 2;             // where failures of the log file are reported
    const Clock* clock = nullptr;  // SystemClock() when null
    // Replaces the terminal check of stdout_fd when set.
    std::optional<bool> stdout_is_terminal;
    // Where the log file goes when enabled (directory, name, size limit, backups).
    RotatingFile::Options file;
  };

  Logger();
  explicit Logger(Options opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(LogLevel level) const {
    return static_cast<int32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  LogLevel Level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(LogLevel level) {
    level_.store(static_cast<int32_t>(level), std::memory_order_relaxed);
  }

  // Standard output only, or standard output then the rotating file. A file that cannot be
  // opened is reported on standard error and logging stays on standard output.
  void SetOutputs(bool disable_file);
  void SetOutputs(bool disable_file, RotatingFile::Options file);
  // Local time with microseconds and the source position from now on.
  void SetCustomerFormat();

  // Writes one entry when the level admits it. `file` is reduced to its base name. A fatal
  // entry then ends the process with status 1, a panic entry aborts it; both even when the
  // level does not admit them. While a LogCapture is installed, admitted entries that do not
  // end the process go to it instead of the outputs.
  void Write(LogLevel level, std::string_view file, int line, std::string_view msg,
             std::span<const LogField> fields = {});

  // Waits for queued compressions of the log file's backups.
  void WaitIdle();

  // Writes `entries` as the process's last lines and ends it with `status`. The outputs stay
  // locked until the end, so nothing another task logs meanwhile follows them.
  struct LastEntry {
    LogLevel level;
    std::string msg;
  };
  [[noreturn]] void WriteLastAndExit(std::string_view file, int line,
                                     std::span<const LastEntry> entries, int status);

 private:
  std::string FormatLine(LogLevel level, std::string_view file, int line, std::string_view msg,
                         std::span<const LogField> fields) const;
  void WriteFd(int fd, std::string_view data) const;

  Options opts_;
  const Clock* clock_;
  Time start_;
  std::atomic<int32_t> level_{static_cast<int32_t>(LogLevel::kInfo)};

  mutable std::mutex mu_;  // guards everything below and serialises the outputs
  bool customer_ = false;
  bool console_ = false;
  std::unique_ptr<RotatingFile> file_;
  LogCapture* capture_ = nullptr;

  friend class LogCapture;
};

// The process's logger. Never destroyed, so tasks still logging at exit stay safe.
Logger& ProcessLogger();

// Writes a fatal entry to the process logger and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view file, int line, std::string_view msg);
// Writes a panic entry to the process logger and aborts.
[[noreturn]] void LogPanic(std::string_view file, int line, std::string_view msg);

// Chooses the outputs of the process logger and logs "init log end, disable log file: %v".
void initLogOutput(bool disableLogFile);
// The same with the log file's location and limits given (tests, other working directories).
void initLogOutput(bool disableLogFile, RotatingFile::Options file);

// Sets the customer form and, when the text names one, the level of the process logger.
void FormatCustomerLogger(std::string_view logLevel);

}  // namespace base
