/*
 * Turns log entries into text and writes them to standard output and, when one is open, to a
 * rotating file. Write checks the level, then under mu_ either hands the entry to an installed
 * capture or formats it with FormatLine and sends it out. Two flags shape the text: console_ picks
 * the coloured terminal form over key=value pairs, and customer_ adds the caller's position and a
 * finer time to either. SetOutputs replaces the file and sets console_ anew. Fatal and panic
 * entries bypass a capture and end the process.
 */
#include "base/logger.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/log_capture.h"
#include "base/utf8.h"

namespace base {

namespace {

// Space, '=', ':' and the quote are not bare, so a value holding one gets quoted and cannot be
// taken for the next key.
bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '@' || c == '^' || c == '+';
}

// Printable ASCII and every valid rune from U+00A0 on, except the invisible or line-breaking
// ones that would hide what the line holds.
bool BareInLog(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // Starting at 0xa0 keeps out the control characters 0x80 to 0x9f.
  return r >= 0xa0 && r != 0x2028 && r != 0x2029 && r != 0xfeff;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t r = DecodeRune(s.substr(i), &n);
    // The length tells a broken byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8. Only the broken byte is escaped by its value.
    if (n == 1 && r == kRuneError) {
      AppendByteEscape(out, static_cast<uint8_t>(s[i]));
    } else {
      AppendEscapedRune(out, r, '"', BareInLog);
    }
    i += n;
  }
  out += '"';
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void LocalParts(WallTime t, tm* parts, int64_t* sub_ns) {
  int64_t secs = t.UnixSeconds();
  *sub_ns = t.UnixNanos() - secs * 1000000000;
  time_t tt = static_cast<time_t>(secs);
  // Fills the caller's struct, where localtime would share one buffer between threads.
  localtime_r(&tt, parts);
}

// 2006-01-02 15:04:05.000000, local time.
std::string CustomerTime(WallTime t) {
  tm p{};
  int64_t sub;
  LocalParts(t, &p, &sub);
  char buf[64];
  // The division cuts nanoseconds to microseconds: 123456789 prints as 123456.
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", p.tm_year + 1900, p.tm_mon + 1,
           p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, static_cast<int>(sub / 1000));
  return buf;
}

// RFC 3339 in local time, whole seconds, "Z" for a zero offset.
std::string Rfc3339Time(WallTime t) {
  tm p{};
  int64_t sub;
  LocalParts(t, &p, &sub);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1,
                   p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  long off = p.tm_gmtoff;
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -12600 seconds gives
    // 3 and 210 % 60 = 30, printed as -03:30.
    if (off < 0) off = -off;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return buf;
}

// ANSI foreground colours for the console form; error, fatal and panic share the default, red.
int LevelColour(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return 36;
    case LogLevel::kWarning:
      return 33;
    case LogLevel::kDebug:
    case LogLevel::kTrace:
      return 37;
    default:
      return 31;
  }
}

std::vector<LogField> SortedFields(std::span<const LogField> fields) {
  std::vector<LogField> sorted(fields.begin(), fields.end());
  // Stable, so fields with the same key stay in the order given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LogField& a, const LogField& b) { return a.key < b.key; });
  return sorted;
}

}  // namespace

std::string_view LogLevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
      return "panic";
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
  }
  return "unknown";
}

// Matches exactly, in lower case. Other text, including the "warning" that LogLevelText prints,
// gives nullopt, on which FormatCustomerLogger keeps the current level.
std::optional<LogLevel> ParseLogLevelOption(std::string_view text) {
  if (text == "info") return LogLevel::kInfo;
  if (text == "warn") return LogLevel::kWarning;
  if (text == "debug") return LogLevel::kDebug;
  if (text == "fatal") return LogLevel::kFatal;
  if (text == "trace") return LogLevel::kTrace;
  return std::nullopt;
}

// "relay" goes out as it is, "relay 7" in quotes because of the space. An empty value passes the
// test too and adds nothing, leaving "key=".
void AppendLogValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), IsBareChar)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

Logger::Logger() : Logger(Options()) {}

Logger::Logger(Options opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &SystemClock()) {
  start_ = clock_->Now();
  bool tty = opts_.stdout_is_terminal.value_or(::isatty(opts_.stdout_fd) == 1);
  // Until outputs are chosen only standard output is written; a terminal gets the console form.
  console_ = tty;
}

Logger::~Logger() = default;

void Logger::SetOutputs(bool disable_file) {
  RotatingFile::Options file_opts;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied under the lock, which is released before the other overload takes it again;
    // std::mutex is not recursive.
    file_opts = opts_.file;
  }
  SetOutputs(disable_file, std::move(file_opts));
}

void Logger::SetOutputs(bool disable_file, RotatingFile::Options file_opts) {
  if (file_opts.clock == nullptr) file_opts.clock = clock_;
  bool tty = opts_.stdout_is_terminal.value_or(::isatty(opts_.stdout_fd) == 1);
  std::unique_ptr<RotatingFile> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool same = file_ && !disable_file && file_opts.dir == opts_.file.dir &&
                file_opts.name == opts_.file.name && file_opts.max_bytes == opts_.file.max_bytes &&
                file_opts.max_backups == opts_.file.max_backups;
    // Stored even when the file is disabled, so a later call without options uses the latest ones.
    opts_.file = file_opts;
    if (same) return;  // keep the open file and its worker
    // From here Write finds file_ null and skips the file, while the old one is closed without
    // holding up loggers.
    old = std::move(file_);
    console_ = tty;
  }
  // Two workers over one directory could compress the same backup at once: the old one
  // finishes (off the lock; entries meanwhile reach standard output only) before a new opens.
  old.reset();
  if (disable_file) return;
  auto opened = RotatingFile::Open(std::move(file_opts));
  if (!opened.ok()) {
    // file_ stays null, so logging goes on to standard output alone.
    WriteFd(opts_.stderr_fd, "log file disabled: " + opened.error().Text() + "\n");
    return;
  }
  std::lock_guard<std::mutex> l(mu_);
  file_ = std::move(opened.value());
  // Colours only when nothing but a terminal sees the lines.
  console_ = false;
}

void Logger::SetCustomerFormat() {
  std::lock_guard<std::mutex> l(mu_);
  customer_ = true;
}

void Logger::WaitIdle() {
  // The file is only replaced by SetOutputs, which callers do not race with WaitIdle.
  RotatingFile* f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = file_.get();
  }
  if (f) f->WaitIdle();
}

// Reads console_ and customer_ without locking; both callers hold mu_.
std::string Logger::FormatLine(LogLevel level, std::string_view file, int line,
                               std::string_view msg, std::span<const LogField> fields) const {
  WallTime now = clock_->WallNow();
  std::vector<LogField> extra = SortedFields(fields);
  std::string pos;
  if (customer_) {
    pos.assign(BaseName(file));
    pos += ':';
    pos += std::to_string(line);
  }
  std::string out;
  out.reserve(96 + msg.size());
  if (console_) {
    int colour = LevelColour(level);
    // Cut to four letters and upper-cased below: "warning" becomes WARN, "debug" DEBU.
    std::string tag(LogLevelText(level).substr(0, 4));
    for (char& c : tag) c = static_cast<char>(c - ('a' <= c && c <= 'z' ? 32 : 0));
    char head[96];
    if (customer_) {
      snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%s]", colour, tag.c_str(),
               CustomerTime(now).c_str());
    } else {
      // Whole seconds since the logger was made, padded to four digits: 75 shows as [0075].
      int64_t secs = (clock_->Now() - start_) / kSecond;
      snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld]", colour, tag.c_str(),
               static_cast<long long>(secs));
    }
    out += head;
    out += pos;
    out += ' ';
    out += msg;
    size_t runes = RuneCount(msg);
    // Pads short messages to 44 so that the fields line up: 10 runes get 34 spaces, 44 or more get
    // none. Counting bytes would pad non-ASCII text too little.
    if (runes < 44) out.append(44 - runes, ' ');
    for (const LogField& f : extra) {
      char key[32];
      snprintf(key, sizeof key, " \x1b[%dm", colour);
      out += key;
      out += f.key;
      out += "\x1b[0m=";
      AppendLogValue(out, f.value);
    }
    out += '\n';
    return out;
  }
  out += "time=";
  // Both time forms contain ':', so the value always comes out quoted.
  AppendLogValue(out, customer_ ? CustomerTime(now) : Rfc3339Time(now));
  out += " level=";
  out += LogLevelText(level);
  if (!msg.empty()) {
    out += " msg=";
    AppendLogValue(out, msg);
  }
  if (customer_) {
    out += " file=";
    AppendLogValue(out, pos);
  }
  for (const LogField& f : extra) {
    out += ' ';
    AppendLogValue(out, f.key);
    out += '=';
    AppendLogValue(out, f.value);
  }
  out += '\n';
  return out;
}

void WriteAllFd(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  // Bounded: a stuck or closed output loses the entry rather than the task.
  for (int tries = 0; left > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write still uses up one of the tries, so repeated signals cannot keep the
      // loop going.
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the data; the next round sends the rest.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::WriteFd(int fd, std::string_view data) const { WriteAllFd(fd, data); }

void Logger::Write(LogLevel level, std::string_view file, int line, std::string_view msg,
                   std::span<const LogField> fields) {
  bool ends = level == LogLevel::kFatal || level == LogLevel::kPanic;
  // A fatal or panic entry goes on even when its level is not admitted: no line is written then,
  // but the process still ends.
  if (!Enabled(level) && !ends) return;
  // Held across formatting and writing, so lines from different tasks do not mix and a capture
  // cannot be removed during Add.
  std::unique_lock<std::mutex> l(mu_);
  if (capture_ && !ends) {
    // Checked again because the level may have changed between the first check and getting the
    // lock.
    if (Enabled(level)) capture_->Add(level, msg, fields);
    return;
  }
  if (Enabled(level)) {
    std::string text = FormatLine(level, file, line, msg, fields);
    WriteFd(opts_.stdout_fd, text);
    if (file_) {
      if (Error e = file_->Write(text)) {
        // Goes straight to the descriptor; logging it through Write would lock mu_ a second time.
        WriteFd(opts_.stderr_fd, "failed to write log entry to file: " + e.Text() + "\n");
      }
    }
  }
  if (ends) {
    // Lines are written straight to the descriptors; only stdio buffers of other code remain.
    // The lock stays held: nothing may follow the last line. Destructors are skipped on
    // purpose, other tasks may still be running.
    fflush(stdout);
    fflush(stderr);
    if (level == LogLevel::kPanic) std::abort();
    _exit(1);
  }
}

void Logger::WriteLastAndExit(std::string_view file, int line, std::span<const LastEntry> entries,
                              int status) {
  // Must come before the lock, since WaitIdle takes mu_ itself.
  WaitIdle();
  std::unique_lock<std::mutex> l(mu_);
  for (const LastEntry& e : entries) {
    if (!Enabled(e.level)) continue;
    std::string text = FormatLine(e.level, file, line, e.msg, {});
    WriteFd(opts_.stdout_fd, text);
    if (file_) (void)file_->Write(text);
  }
  fflush(stdout);
  fflush(stderr);
  // Destructors are skipped on purpose: other tasks may still be running.
  _exit(status);
}

Logger& ProcessLogger() {
  // Never deleted, so code that still logs while static objects are destroyed finds a live logger.
  static Logger* logger = new Logger();
  return *logger;
}

namespace {
// Made while the process starts, so the console form counts seconds from then.
[[maybe_unused]] Logger& g_process_logger = ProcessLogger();
}  // namespace

void LogFatal(std::string_view file, int line, std::string_view msg) {
  ProcessLogger().Write(LogLevel::kFatal, file, line, msg);
  _exit(1);  // Write does not return for a fatal entry
}

void LogPanic(std::string_view file, int line, std::string_view msg) {
  ProcessLogger().Write(LogLevel::kPanic, file, line, msg);
  std::abort();  // Write does not return for a panic entry
}

void initLogOutput(bool disableLogFile) {
  // Outputs are set first, so the entry below already goes to the new ones.
  ProcessLogger().SetOutputs(disableLogFile);
  ProcessLogger().Write(
      LogLevel::kInfo, __FILE__, __LINE__,
      std::string("init log end, disable log file: ") + (disableLogFile ? "true" : "false"));
}

void initLogOutput(bool disableLogFile, RotatingFile::Options file) {
  ProcessLogger().SetOutputs(disableLogFile, std::move(file));
  ProcessLogger().Write(
      LogLevel::kInfo, __FILE__, __LINE__,
      std::string("init log end, disable log file: ") + (disableLogFile ? "true" : "false"));
}

void FormatCustomerLogger(std::string_view logLevel) {
  Logger& logger = ProcessLogger();
  logger.SetCustomerFormat();
  if (auto level = ParseLogLevelOption(logLevel)) logger.SetLevel(*level);
}

}  // namespace base
