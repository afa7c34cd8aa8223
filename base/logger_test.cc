/*
 * Checks the logger by what it leaves on real file descriptors: a test points standard output and
 * standard error at files in a fresh directory, writes entries and compares the text read back. A
 * manual clock and a pinned TZ make the time texts exact, so whole strings can be compared. Where
 * structure matters more than bytes, output is split into lines and fed to a small key=value
 * reader that shares no code with the logger. Entries that end the process, and tests of the
 * process-wide logger, run in a forked child, and the parent judges only its wait status and the
 * files left behind.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

// Owns a uniquely named directory and deletes it with its contents when the object goes.
// Descriptors opened through it belong to the caller.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ can
    // be set only afterwards.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // A file in the directory opened for appending, standing in for stdout or stderr.
  int OpenOutput(const std::string& name) const {
    // O_CLOEXEC keeps the descriptor out of programs started with popen; a child that is only
    // forked still shares it.
    return ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  // Reads the whole file afresh on each call. A file that does not exist gives an empty string,
  // which RunProcessLogger depends on when the log file is disabled.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// Sets TZ for one scope and then restores it. The environment belongs to the whole process, so no
// other thread may be reading it meanwhile; tzset makes the C library take up the change.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = ::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. had_ separates a
    // variable that was unset from one set to an empty text.
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Runs `fn` in a forked child and returns its wait status. The child never returns to the
// test framework.
int RunInChild(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so
    // pending test output is not printed twice. Status 0 also tells the parent that fn returned,
    // which is how a fatal entry that failed to end the process shows up.
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The newline ends a line rather than starting a new one: "a\nb\n" gives two lines, not three. A
// last line without its newline is counted as well.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(l);
  return lines;
}

bool IsBareChar(char c) {
  // The cast matters because isalnum is undefined for negative values, which bytes from 0x80 up
  // have where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-./_@^+").find(c) != std::string_view::npos;
}

// A logfmt reader written from the line rule alone: key=value pairs separated by one blank;
// a value is bare (only the bare characters) or double-quoted with backslash escapes.
// Checks that a value is quoted exactly when it has to be.
struct Pair {
  std::string key;
  // Holds the text after unescaping, so it can be compared with the message that was logged.
  std::string value;
};
// Appends the pairs in line order; after a failure, out keeps those already read. For level=info
// msg="a b", '=' is found at 5, the bare value runs to the blank at 10, the next key starts at 11,
// its quote opens at 15, and the closing quote leaves i at 20, the end of the line.
testing::AssertionResult ParseLine(const std::string& line, std::vector<Pair>* out) {
  size_t i = 0;
  auto hex = [](char c) {
    // Setting bit 32 turns an upper-case letter into lower case, so 'F' and 'f' both give 15.
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 32) - 'a' + 10;
  };
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) return testing::AssertionFailure() << "no '=' at " << i;
    Pair p{line.substr(i, eq - i), ""};
    i = eq + 1;
    // An empty value at the end of the line or before a blank takes the bare branch.
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Inside quotes everything except a backslash or the closing quote stands for itself,
        // including blanks and '='.
        if (c != '\\') {
          p.value += c;
          continue;
        }
        if (i >= line.size()) return testing::AssertionFailure() << "dangling escape";
        char e = line[i++];
        switch (e) {
          case 'n':
            p.value += '\n';
            break;
          case 't':
            p.value += '\t';
            break;
          case 'r':
            p.value += '\r';
            break;
          case '"':
            p.value += '"';
            break;
          case '\\':
            p.value += '\\';
            break;
          case 'x':
            // Two hex digits make one byte: \x1f gives 1 * 16 + 15 = 31.
            p.value += static_cast<char>(hex(line[i]) * 16 + hex(line[i + 1]));
            i += 2;
            break;
          default:
            return testing::AssertionFailure() << "unknown escape " << e;
        }
      }
      if (!closed) return testing::AssertionFailure() << "unterminated quote";
      // all_of is true for an empty range, so an empty value written as "" is rejected too; it has
      // to appear bare.
      if (std::all_of(p.value.begin(), p.value.end(), IsBareChar)) {
        return testing::AssertionFailure() << "needlessly quoted: " << p.value;
      }
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      p.value = line.substr(i, end - i);
      i = end;
      // A stray quote, '=' or ':' in a bare value is caught here, since none of them is a bare
      // character.
      if (!std::all_of(p.value.begin(), p.value.end(), IsBareChar)) {
        return testing::AssertionFailure() << "bare value with other characters: " << p.value;
      }
    }
    out->push_back(p);
    if (i < line.size()) {
      // Only a quoted value can fail this check, because the bare branch stops exactly at a blank
      // or at the end.
      if (line[i] != ' ') return testing::AssertionFailure() << "no blank after value at " << i;
      ++i;
    }
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> Keys(const std::vector<Pair>& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.key);
  return keys;
}

// 2025-01-02T15:04:05.123456789Z.
constexpr int64_t kWall = 1735830245123456789LL;

// tmp is declared first and so destroyed last, after the destructor body has closed the
// descriptors. A Logger built from Opts() keeps a pointer to clock and uses both descriptors, so
// it must be declared after the fixture and go before it.
struct Fixture {
  TempDir tmp;
  ManualClock clock;
  int out_fd;
  int err_fd;
  Fixture() {
    clock.SetWall(WallTime::FromUnixNanos(kWall));
    out_fd = tmp.OpenOutput("stdout");
    err_fd = tmp.OpenOutput("stderr");
  }
  ~Fixture() {
    ::close(out_fd);
    ::close(err_fd);
  }
  // stdout_is_terminal is filled in either way, so the real terminal check never runs for these
  // loggers. The log directory is only named here; creating it is left to the logger.
  Logger::Options Opts(bool terminal = false, uint64_t limit = RotatingFile::kDefaultMaxBytes) {
    Logger::Options o;
    o.stdout_fd = out_fd;
    o.stderr_fd = err_fd;
    o.clock = &clock;
    o.stdout_is_terminal = terminal;
    o.file.dir = tmp.path() + "/log";
    o.file.max_bytes = limit;
    return o;
  }
  std::string Out() const { return tmp.Read("stdout"); }
  std::string Err() const { return tmp.Read("stderr"); }
  // Opts() sets no file name, so this reads the logger's default one. The result is empty when no
  // log file was made.
  std::string File() const { return tmp.Read("log/corvane.log"); }
};

TEST(LogLevel, Texts) {
  const std::pair<LogLevel, const char*> cases[] = {
      {LogLevel::kPanic, "panic"},     {LogLevel::kFatal, "fatal"}, {LogLevel::kError, "error"},
      {LogLevel::kWarning, "warning"}, {LogLevel::kInfo, "info"},   {LogLevel::kDebug, "debug"},
      {LogLevel::kTrace, "trace"},
  };
  for (const auto& [level, text] : cases) EXPECT_EQ(LogLevelText(level), text);
}

// Option texts are not the printed level texts: "warn" selects a level, while "warning" and
// "error", which LogLevelText gives, do not.
TEST(LogLevel, OnlyExactOptionTextsSelectALevel) {
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"info", LogLevel::kInfo},   {"warn", LogLevel::kWarning}, {"debug", LogLevel::kDebug},
      {"fatal", LogLevel::kFatal}, {"trace", LogLevel::kTrace},  {"Debug", std::nullopt},
      {"INFO", std::nullopt},      {"error", std::nullopt},      {"warning", std::nullopt},
      {"panic", std::nullopt},     {"", std::nullopt},           {" info", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLogLevelOption(text), level) << text;
}

TEST(LogValue, BareOrQuoted) {
  // Quoted forms are those of Go's strconv.Quote for the same input.
  const std::pair<std::string, std::string> cases[] = {
      {"hello", "hello"},
      {"a-b.c/d_e@f^g+h", "a-b.c/d_e@f^g+h"},
      {"", ""},
      {"hello world", R"("hello world")"},
      {"x.cc:88", R"("x.cc:88")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"cr\r", R"("cr\r")"},
      {"bell\a", R"("bell\a")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\u0085", R"("\u0085")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendLogValue(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(Logger, InitialAndCustomerLines) {
  ScopedTz tz("UTC0");
  Fixture f;
  Logger log(f.Opts());
  log.SetOutputs(true);
  log.Write(LogLevel::kInfo, "/src/base/logger.cc", 10, "init log end, disable log file: true");
  log.SetCustomerFormat();
  log.Write(LogLevel::kWarning, "/src/mpcore/cmd/main.cc", 42, "[MainProcess] Exit");
  // An empty message drops the msg key altogether rather than writing msg= with nothing after it.
  log.Write(LogLevel::kInfo, "a.cc", 1, "");
  log.Write(LogLevel::kError, "dir/b.cc", 7, "bare");
  // Given in reverse key order on purpose of the check: the expected line has alpha before zeta.
  const LogField fields[] = {{"zeta", "last one"}, {"alpha", "1"}};
  log.Write(LogLevel::kInfo, "c.cc", 3, "with fields", fields);

  // Time texts are the Go time package's RFC 3339 and "2006-01-02 15:04:05.000000" forms.
  EXPECT_EQ(f.Out(),
            "time=\"2025-01-02T15:04:05Z\" level=info msg=\"init log end, disable log file: "
            "true\"\n"
            "time=\"2025-01-02 15:04:05.123456\" level=warning msg=\"[MainProcess] Exit\" "
            "file=\"main.cc:42\"\n"
            "time=\"2025-01-02 15:04:05.123456\" level=info file=\"a.cc:1\"\n"
            "time=\"2025-01-02 15:04:05.123456\" level=error msg=bare file=\"b.cc:7\"\n"
            "time=\"2025-01-02 15:04:05.123456\" level=info msg=\"with fields\" file=\"c.cc:3\" "
            "alpha=1 zeta=\"last one\"\n");

  std::vector<std::vector<std::string>> want_keys = {
      {"time", "level", "msg"},
      {"time", "level", "msg", "file"},
      {"time", "level", "file"},
      {"time", "level", "msg", "file"},
      {"time", "level", "msg", "file", "alpha", "zeta"},
  };
  // Parsing the same output again checks the quoting rule and key order independently of the
  // literal text above.
  std::vector<std::string> lines = Lines(f.Out());
  ASSERT_EQ(lines.size(), want_keys.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<Pair> pairs;
    ASSERT_TRUE(ParseLine(lines[i], &pairs)) << lines[i];
    EXPECT_EQ(Keys(pairs), want_keys[i]) << lines[i];
  }
}

TEST(Logger, TimesFollowTheLocalZone) {
  // Expected texts from the Go time package for the same instant in these zones.
  const struct {
    // A POSIX TZ offset counts westwards, so IST-5:30 lies ahead of UTC and turns 15:04:05 into
    // 20:34:05, while XXX3 lies behind and gives 12:04:05.
    const char* tz;
    const char* rfc3339;
    const char* customer;
  } cases[] = {
      {"IST-5:30", "2025-01-02T20:34:05+05:30", "2025-01-02 20:34:05.123456"},
      {"XXX3", "2025-01-02T12:04:05-03:00", "2025-01-02 12:04:05.123456"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    Fixture f;
    Logger log(f.Opts());
    log.SetOutputs(true);
    log.Write(LogLevel::kInfo, "x.cc", 1, "m");
    log.SetCustomerFormat();
    log.Write(LogLevel::kInfo, "x.cc", 1, "m");
    EXPECT_EQ(f.Out(), std::string("time=\"") + c.rfc3339 + "\" level=info msg=m\ntime=\"" +
                           c.customer + "\" level=info msg=m file=\"x.cc:1\"\n");
  }
}

TEST(Logger, ConsoleFormOnTerminalWithoutFile) {
  ScopedTz tz("UTC0");
  Fixture f;
  Logger log(f.Opts(/*terminal=*/true));
  log.SetOutputs(true);
  // The initial console form prints seconds since the logger was made, so the clock moves only
  // after construction; five seconds show as [0005].
  f.clock.Advance(Duration::Seconds(5));
  log.Write(LogLevel::kInfo, "x.cc", 1, "starting");
  log.SetCustomerFormat();
  // Sets the wall clock again so that the expected date and time hold whatever Advance did to it.
  f.clock.SetWall(WallTime::FromUnixNanos(kWall));
  const LogField fields[] = {{"k", "v w"}};
  log.Write(LogLevel::kWarning, "main.cc", 42, "[MainProcess] Exit", fields);
  // The console form pads the message to 44 columns even when no fields follow: "starting" has 8
  // characters and gets 36 blanks, "[MainProcess] Exit" has 18 and gets 26.
  const std::string pad1(44 - 8, ' ');
  const std::string pad2(44 - 18, ' ');
  EXPECT_EQ(f.Out(), "\x1b[36mINFO\x1b[0m[0005] starting" + pad1 + "\n" +
                         "\x1b[33mWARN\x1b[0m[2025-01-02 15:04:05.123456]main.cc:42 "
                         "[MainProcess] Exit" +
                         pad2 + " \x1b[33mk\x1b[0m=\"v w\"\n");
}

TEST(Logger, DetectsATerminalOnStdout) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Raw mode turns off output processing such as newline translation, so the master side reads the
  // bytes just as the logger wrote them.
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  // stdout_is_terminal stays unset here, so the logger has to examine the descriptor itself.
  Logger::Options o;
  o.stdout_fd = slave;
  Logger log(o);
  log.SetOutputs(true);
  log.Write(LogLevel::kWarning, "x.cc", 1, "on a terminal");
  std::string got;
  // One entry may arrive in several reads, so this collects until a newline. A poll that times out
  // after a second ends the loop, and a missing entry then fails the test instead of hanging it.
  for (int i = 0; i < 100 && got.find('\n') == std::string::npos; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(slave);
  ::close(master);
  // rfind with position 0 is a prefix test; what follows the bracket depends on the real clock.
  EXPECT_EQ(got.rfind("\x1b[33mWARN\x1b[0m[", 0), 0u) << got;
}

TEST(Logger, ConsoleColoursPerLevel) {
  // Panic and fatal are left out because writing either would end the test process.
  const std::pair<LogLevel, const char*> cases[] = {
      {LogLevel::kInfo, "\x1b[36mINFO"},  {LogLevel::kWarning, "\x1b[33mWARN"},
      {LogLevel::kError, "\x1b[31mERRO"}, {LogLevel::kDebug, "\x1b[37mDEBU"},
      {LogLevel::kTrace, "\x1b[37mTRAC"},
  };
  for (const auto& [level, head] : cases) {
    Fixture f;
    Logger log(f.Opts(/*terminal=*/true));
    log.SetOutputs(true);
    // The default level is info, which would hide the debug and trace cases.
    log.SetLevel(LogLevel::kTrace);
    log.Write(level, "x.cc", 1, "m");
    EXPECT_EQ(f.Out().rfind(head, 0), 0u) << f.Out();
  }
}

TEST(Logger, NoColoursWhenTheFileIsWritten) {
  Fixture f;
  Logger log(f.Opts(/*terminal=*/true));
  // With the file enabled, the plain form wins even on a terminal, so that both outputs receive
  // identical bytes.
  log.SetOutputs(false);
  log.Write(LogLevel::kInfo, "x.cc", 1, "plain");
  EXPECT_EQ(f.Out().rfind("time=", 0), 0u) << f.Out();
  EXPECT_EQ(f.Out(), f.File());
}

TEST(Logger, LevelAdmitsItsOwnSeverityAndAbove) {
  Fixture f;
  Logger log(f.Opts());
  log.SetOutputs(true);
  EXPECT_EQ(log.Level(), LogLevel::kInfo);
  // Lower numbers are more severe: warning is 3, so info (4) and debug (5) are dropped while error
  // (2) passes.
  log.SetLevel(LogLevel::kWarning);
  log.Write(LogLevel::kInfo, "x.cc", 1, "[MainProcess] Waiting for exit...");
  log.Write(LogLevel::kDebug, "x.cc", 1, "hidden");
  log.Write(LogLevel::kWarning, "x.cc", 1, "[MainProcess] Exit");
  log.Write(LogLevel::kError, "x.cc", 1, "err");
  std::vector<std::string> lines = Lines(f.Out());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos);
  EXPECT_NE(lines[1].find("level=error"), std::string::npos);
  EXPECT_FALSE(log.Enabled(LogLevel::kInfo));
  EXPECT_TRUE(log.Enabled(LogLevel::kFatal));
}

TEST(Logger, StdoutAndFileGetTheSameEntries) {
  Fixture f;
  Logger log(f.Opts());
  log.SetOutputs(false);
  for (int i = 0; i < 20; ++i) log.Write(LogLevel::kInfo, "x.cc", i, "entry " + std::to_string(i));
  EXPECT_EQ(Lines(f.Out()).size(), 20u);
  // Both files are read while the logger is still alive, so an entry must have reached the log
  // file by the time Write returns.
  EXPECT_EQ(f.Out(), f.File());
}

TEST(Logger, ChangingOutputs) {
  Fixture f;
  Logger log(f.Opts());
  log.SetOutputs(false);
  log.Write(LogLevel::kInfo, "x.cc", 1, "one");
  log.SetOutputs(false);  // the same file stays open
  log.Write(LogLevel::kInfo, "x.cc", 2, "two");
  log.SetOutputs(true);
  log.Write(LogLevel::kInfo, "x.cc", 3, "three");
  std::vector<std::string> out = Lines(f.Out());
  ASSERT_EQ(out.size(), 3u);
  // Asking for the file a second time must not truncate or rotate it, so both early entries
  // remain; the third went to standard output alone.
  EXPECT_EQ(f.File(), out[0] + "\n" + out[1] + "\n");
}

TEST(Logger, DisabledFileCreatesNoDirectory) {
  Fixture f;
  Logger log(f.Opts());
  log.SetOutputs(true);
  log.Write(LogLevel::kInfo, "x.cc", 1, "m");
  EXPECT_FALSE(fs::exists(f.tmp.path() + "/log"));
}

TEST(Logger, OversizedEntryGoesToStderrAndLoggingGoesOn) {
  Fixture f;
  Logger log(f.Opts(false, /*limit=*/300));
  log.SetOutputs(false);
  // The message alone is longer than the 300-byte limit, so the entry can never fit in the file.
  // It still appears on standard output, and the next entry must reach the file normally.
  log.Write(LogLevel::kInfo, "x.cc", 1, std::string(400, 'x'));
  log.Write(LogLevel::kInfo, "x.cc", 2, "after");
  std::vector<std::string> out = Lines(f.Out());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(f.File(), out[1] + "\n");
  EXPECT_NE(f.Err().find("failed to write log entry to file"), std::string::npos) << f.Err();
}

TEST(Logger, FileThatCannotBeOpenedLeavesStdout) {
  Fixture f;
  Logger::Options o = f.Opts();
  o.file.dir = f.tmp.path() + "/missing/log";  // parent does not exist
  Logger log(o);
  // The failure shows up here as a report on standard error, and the logger must remain usable
  // with standard output alone.
  log.SetOutputs(false);
  log.Write(LogLevel::kInfo, "x.cc", 1, "still here");
  EXPECT_EQ(Lines(f.Out()).size(), 1u);
  EXPECT_NE(f.Err().find("log file disabled"), std::string::npos) << f.Err();
}

TEST(Logger, FatalIsFlushedAndEndsWithStatusOne) {
  // Lives in the parent's frame. The child ends without unwinding its stack, so its copy never
  // deletes the directory and the parent can read what was written.
  TempDir tmp;
  int status = RunInChild([&] {
    ManualClock clock;
    Logger::Options o;
    o.stdout_fd = tmp.OpenOutput("stdout");
    o.clock = &clock;
    o.stdout_is_terminal = false;
    o.file.dir = tmp.path() + "/log";
    Logger log(o);
    log.SetOutputs(false);
    log.SetCustomerFormat();
    log.Write(LogLevel::kFatal, "x.cc", 9, "no availiable server");
    // Reached only if the fatal entry failed to end the process; that would give a second line and
    // status 0.
    log.Write(LogLevel::kInfo, "x.cc", 10, "never");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::vector<std::string> out = Lines(tmp.Read("stdout"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("level=fatal msg=\"no availiable server\" file=\"x.cc:9\""),
            std::string::npos);
  EXPECT_EQ(tmp.Read("log/corvane.log"), out[0] + "\n");
}

TEST(Logger, LastEntriesStayLastWhileAnotherTaskLogs) {
  TempDir tmp;
  int status = RunInChild([&] {
    Logger::Options o;
    o.stdout_fd = tmp.OpenOutput("stdout");
    o.stdout_is_terminal = false;
    Logger log(o);
    log.SetOutputs(true);
    std::atomic<bool> started{false};
    // This loop never finishes, so the thread is detached rather than joined and stops only when
    // the process ends. Waiting for started guarantees at least one "busy" line before the final
    // ones.
    std::thread([&] {
      for (;;) {
        log.Write(LogLevel::kInfo, "y.cc", 1, "busy");
        started.store(true);
      }
    }).detach();
    while (!started.load()) std::this_thread::yield();
    // At the default info level the debug entry is dropped, so exactly two of these may follow the
    // last "busy" line.
    const Logger::LastEntry last[] = {{LogLevel::kInfo, "Stop due to terminated"},
                                      {LogLevel::kWarning, "Exit"},
                                      {LogLevel::kDebug, "not admitted"}};
    log.WriteLastAndExit("x.cc", 7, last, 0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> out = Lines(tmp.Read("stdout"));
  ASSERT_GE(out.size(), 3u);
  EXPECT_NE(out[out.size() - 2].find("msg=\"Stop due to terminated\""), std::string::npos);
  EXPECT_NE(out.back().find("level=warning msg=Exit"), std::string::npos) << out.back();
  EXPECT_NE(out[out.size() - 3].find("busy"), std::string::npos);
}

TEST(Logger, FatalEndsTheProcessEvenWhenNotAdmitted) {
  int status = RunInChild([] {
    Logger::Options o;
    o.stdout_fd = ::open("/dev/null", O_WRONLY);
    Logger log(o);
    // At panic (0) a fatal entry (1) is not admitted, so nothing is printed, yet the process must
    // still end with status 1.
    log.SetLevel(LogLevel::kPanic);
    log.Write(LogLevel::kFatal, "x.cc", 1, "m");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The process logger's set-up, each run in a child with its own working directory and
// standard output.
struct ChildRun {
  // The raw wait status: 0 means a normal exit with code 0, and anything else a failure or a
  // signal.
  int status;
  std::string out;
  bool log_dir;
  std::string file;
};
// Each run needs its own process because the process logger is a single object that is never
// destroyed, so its level and outputs would carry over between cases.
ChildRun RunProcessLogger(bool disable_file, const std::function<void()>& body) {
  TempDir tmp;
  int status = RunInChild([&] {
    // The default log directory is relative, so changing directory first places it inside tmp.
    // Status 3 tells this failure from a fatal entry's status 1.
    if (::chdir(tmp.path().c_str()) != 0) _exit(3);
    // Descriptor 1 has to point at the file before initLogOutput writes its first line.
    int fd = tmp.OpenOutput("stdout");
    ::dup2(fd, 1);
    initLogOutput(disable_file);
    body();
  });
  return ChildRun{status, tmp.Read("stdout"), fs::exists(tmp.path() + "/log"),
                  tmp.Read("log/corvane.log")};
}

TEST(ProcessLogger, InitWithoutFileWritesInitialLineOnly) {
  ChildRun r = RunProcessLogger(true, [] {});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.log_dir);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<Pair> pairs;
  ASSERT_TRUE(ParseLine(lines[0], &pairs)) << lines[0];
  ASSERT_EQ(Keys(pairs), (std::vector<std::string>{"time", "level", "msg"}));
  // The process logger runs on the real clock, so only the shape of the time is checked, with
  // either Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(
      pairs[0].value,
      std::regex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))")))
      << pairs[0].value;
  EXPECT_EQ(pairs[1].value, "info");
  EXPECT_EQ(pairs[2].value, "init log end, disable log file: true");
}

TEST(ProcessLogger, InitWithFileWritesBoth) {
  ChildRun r = RunProcessLogger(false, [] {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.log_dir);
  EXPECT_NE(r.out.find("msg=\"init log end, disable log file: false\""), std::string::npos);
  // The initial line is logged after the outputs are chosen, so the file gets it too.
  EXPECT_EQ(r.out, r.file);
}

TEST(ProcessLogger, OnlyExactLevelTextsSelect) {
  // "Debug" and "error" name no level, so the logger stays at info: info entries show and debug
  // entries do not.
  const struct {
    const char* option;
    bool info_shown;
    bool debug_shown;
  } cases[] = {
      {"info", true, false},  {"Debug", true, false}, {"debug", true, true},
      {"warn", false, false}, {"error", true, false}, {"trace", true, true},
  };
  for (const auto& c : cases) {
    ChildRun r = RunProcessLogger(true, [&] {
      FormatCustomerLogger(c.option);
      ProcessLogger().Write(LogLevel::kInfo, __FILE__, __LINE__,
                            "[MainProcess] Waiting for exit...");
      ProcessLogger().Write(LogLevel::kDebug, __FILE__, __LINE__, "dbg");
      ProcessLogger().Write(LogLevel::kWarning, __FILE__, __LINE__, "[MainProcess] Exit");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Waiting for exit") != std::string::npos, c.info_shown) << c.option;
    EXPECT_EQ(r.out.find("level=debug") != std::string::npos, c.debug_shown) << c.option;
    EXPECT_NE(r.out.find("msg=\"[MainProcess] Exit\" file=\"logger_test.cc:"), std::string::npos)
        << c.option;
  }
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  Fixture f;
  // 3200 entries of roughly 100 bytes come to over 300 KB, several times this limit, so the file
  // rotates while the threads are writing.
  Logger log(f.Opts(false, /*limit=*/64 * 1024));
  log.SetOutputs(false);
  log.SetCustomerFormat();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Thread 0 switches between trace and info, both of which admit info entries, so the total
      // count stays exact.
      for (int i = 0; i < kPerThread; ++i) {
        // Alternating levels exercises the level store against concurrent reads.
        if (t == 0 && i % 50 == 0) log.SetLevel(i % 100 == 0 ? LogLevel::kTrace : LogLevel::kInfo);
        log.Write(LogLevel::kInfo, "worker.cc", t,
                  "thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                      std::string(static_cast<size_t>(i % 37), 'p'));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Joining first means no further rotation can start; waiting then lets queued compressions
  // finish before the directory is listed.
  log.WaitIdle();

  std::vector<std::string> lines = Lines(f.Out());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // A missing key starts at 0, so every thread's first entry must be number 0 and each later one
  // exactly one higher.
  std::map<int, int> next;
  const std::regex msg(R"(thread ([0-9]+) entry ([0-9]+) (p*))");
  for (const auto& l : lines) {
    std::vector<Pair> pairs;
    ASSERT_TRUE(ParseLine(l, &pairs)) << l;
    ASSERT_EQ(Keys(pairs), (std::vector<std::string>{"time", "level", "msg", "file"}));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(pairs[2].value, m, msg)) << l;
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    // The run of p varies with the entry number, 3 for entry 40, so a cut or mixed message is
    // noticed.
    EXPECT_EQ(m[3].length(), i % 37);
    EXPECT_EQ(next[t], i) << "entries of one thread out of order";
    next[t] = i + 1;
    EXPECT_EQ(pairs[3].value, "worker.cc:" + std::to_string(t));
  }
  // The backups (fewer than twelve here, so none was removed), decompressed by the gzip
  // program in name order, then the current file, hold exactly what stdout got.
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(f.tmp.path() + "/log")) {
    std::string n = e.path().filename().string();
    if (n != "corvane.log") backups.push_back(n);
  }
  std::sort(backups.begin(), backups.end());
  // Without this lower bound the test could pass with no rotation having taken place.
  ASSERT_GE(backups.size(), 2u);
  ASSERT_LT(backups.size(), 12u);
  std::string file;
  for (const auto& b : backups) {
    FILE* p = ::popen(("gzip -dc '" + f.tmp.path() + "/log/" + b + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) file.append(buf, n);
    // A zero status means gzip accepted the whole backup; a truncated one would make it fail.
    EXPECT_EQ(::pclose(p), 0) << b;
  }
  file += f.File();
  // Comparing inside EXPECT_TRUE keeps hundreds of kilobytes of log text out of a failure message.
  EXPECT_TRUE(file == f.Out()) << "file and stdout differ";
}

}  // namespace
}  // namespace base
