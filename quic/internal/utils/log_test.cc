/*
 * Checks the library logger: the names it accepts, the gates for each level, the start-up read and
 * the exact bytes of a line. Level, output and environment are process-wide, so the tests change
 * them through small scope objects or put them back by hand before they end. Output goes to a
 * Capture, whose descriptor is handed to the logger and whose content is then compared as text.
 * The start-up read cannot be repeated inside a running process, so death tests observe it in a
 * fresh child.
 */
#include "quic/internal/utils/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quic::utils {
namespace {

// A file descriptor backed by an anonymous temporary file, read back whole.
class Capture {
 public:
  Capture() {
    char name[] = "/tmp/quic_log_test.XXXXXX";
    // With the name removed at once, the file lives only as long as the descriptor, and nothing is
    // left behind if a test stops early.
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (int i = 0; i < 1024; ++i) {
      // pread leaves the file position alone, so reading in the middle of a test does not move the
      // place where the logger writes next.
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

// Sets a variable for one scope and restores what was there before. It keeps the name pointer
// without copying, so the name must outlive the object; the tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // had_ keeps a variable that was unset apart from one that was set but empty.
    if (const char* old = ::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Declared first in a test, it is destroyed last and puts back the level that was in force before
// any change.
class LevelRestorer {
 public:
  LevelRestorer() : level_(GetLogLevel()) {}
  ~LevelRestorer() { SetLogLevelForTesting(level_); }

 private:
  LogLevel level_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LibraryLogLevel, ParsesNamesCaseInsensitively) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},        {"error", 1},   {"warn", 2},     {"info", 3},   {"debug1", 4},
      {"debug2", 5},  {"debug", 6},   {"DEBUG2", 5},   {"Debug", 6},  {"verbose", -1},
      {"debug3", -1}, {" debug", -1}, {"warning", -1}, {"trace", -1},
  };
  for (const auto& [text, level] : cases) {
    // -1 stands for "no level", which no enumerator uses, so one integer column covers both
    // outcomes.
    std::optional<LogLevel> got = ParseLogLevel(text);
    EXPECT_EQ(got ? static_cast<int>(*got) : -1, level) << text;
  }
}

TEST(LibraryLogLevel, Gates) {
  LevelRestorer restore;
  const struct {
    int level;
    bool debug, f1, f2;
  } cases[] = {
      {0, false, false, false}, {1, false, false, false}, {2, false, false, false},
      {3, false, false, false}, {4, false, true, false},  {5, false, true, true},
      {6, true, true, true},
  };
  for (const auto& c : cases) {
    SetLogLevelForTesting(static_cast<LogLevel>(c.level));
    EXPECT_EQ(Debug(), c.debug) << c.level;
    EXPECT_EQ(Debugf1Enabled(), c.f1) << c.level;
    EXPECT_EQ(Debugf2Enabled(), c.f2) << c.level;
  }
}

TEST(LibraryLogLevel, ReReadFromEnvironment) {
  LevelRestorer restore;
  {
    ScopedEnv env("FENNIX_LOG_LEVEL", "DEBUG2");
    Capture notice;
    ReadLogLevelFromEnv(notice.fd());
    EXPECT_EQ(GetLogLevel(), LogLevel::kDebug2);
    EXPECT_EQ(notice.Text(), "");
  }
  {
    ScopedEnv env("FENNIX_LOG_LEVEL", "verbose");
    Capture notice;
    ReadLogLevelFromEnv(notice.fd());
    EXPECT_EQ(GetLogLevel(), LogLevel::kNothing);
    EXPECT_EQ(notice.Text(), "invalid fennix log level, see README.md\n");
  }
  {
    ScopedEnv env("FENNIX_LOG_LEVEL", "");
    Capture notice;
    ReadLogLevelFromEnv(notice.fd());
    EXPECT_EQ(GetLogLevel(), LogLevel::kNothing);
    EXPECT_EQ(notice.Text(), "");
  }
}

// The level is read while the process starts: a fresh process (the death-test child is a
// new run of this binary) sees the environment it was started with.
TEST(LibraryLogLevelDeathTest, ReadOnceAtStart) {
  // The threadsafe style runs the binary again for the child, static initialisers included. A
  // plain fork would inherit the level this process has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    ScopedEnv env("FENNIX_LOG_LEVEL", "DEBUG2");
    // The child reports its level as its exit code: 5 is kDebug2. The matcher sees the child's
    // standard error, which must not hold the notice.
    EXPECT_EXIT(_exit(static_cast<int>(GetLogLevel())), ::testing::ExitedWithCode(5),
                ::testing::Not(::testing::HasSubstr("invalid fennix log level")));
  }
  {
    ScopedEnv env("FENNIX_LOG_LEVEL", "verbose");
    EXPECT_EXIT(_exit(static_cast<int>(GetLogLevel())), ::testing::ExitedWithCode(0),
                ::testing::ResultOf(
                    [](const std::string& err) {
                      // Counting, rather than searching, shows that the notice is printed exactly
                      // once: a second read of the variable would give 2.
                      return Count(err, "invalid fennix log level, see README.md\n");
                    },
                    1u));
  }
}

TEST(LibraryLogger, WritesTimeFileLineAndMessage) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  base::ManualClock clock;
  // 1735830245 seconds is 2025-01-02 15:04:05 UTC, hence the UTC zone set above; the 123456789
  // nanoseconds do not show in the line.
  clock.SetWall(base::WallTime::FromUnixNanos(1735830245123456789LL));
  Capture out;
  SetLogOutputForTesting(out.fd(), &clock);
  LogLine("/src/quic/sent_packet_handler.cc", 123, "CID 1234 lost packet");
  LogLine("framer.cc", 7, "ends in a line feed\n");
  // The logger holds a bare pointer to the clock, which is local to this test, so it has to be
  // detached before the test returns.
  SetLogOutputForTesting(2, nullptr);
  ::unsetenv("TZ");
  ::tzset();
  // The layout of the Go log package's standard flags, as checked with the Go toolchain.
  EXPECT_EQ(out.Text(),
            "2025/01/02 15:04:05 sent_packet_handler.cc:123 CID 1234 lost packet\n"
            "2025/01/02 15:04:05 framer.cc:7 ends in a line feed\n");
}

TEST(LibraryLogger, DebugfGatesAndFormats) {
  LevelRestorer restore;
  Capture out;
  SetLogOutputForTesting(out.fd(), nullptr);
  const struct {
    LogLevel level;
    const char* want;
  } cases[] = {
      {LogLevel::kInfo, ""},
      {LogLevel::kDebug1, "f1 1\n"},
      {LogLevel::kDebug2, "f1 1\nf2 2\n"},
      {LogLevel::kDebug, "f1 1\nf2 2\n"},
  };
  for (const auto& c : cases) {
    SetLogLevelForTesting(c.level);
    // The capture grows from case to case, so only the text after this offset belongs to the
    // current level.
    off_t before = static_cast<off_t>(out.Text().size());
    Debugf1("f1 %d", 1);
    Debugf2("f2 %v", 2);
    std::string text = out.Text().substr(static_cast<size_t>(before));
    // Strip "YYYY/MM/DD hh:mm:ss log_test.cc:N " from each line.
    std::string bare;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      EXPECT_THAT(line,
                  ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                        "log_test\\.cc:[0-9]+ .*"));
      // Date and time fill positions 0 to 18 and a space follows at 19. Searching from 20
      // therefore finds the space after "log_test.cc:N", and the message starts one further.
      bare += line.substr(line.find(' ', 20) + 1) + "\n";
      at = end + 1;
    }
    EXPECT_EQ(bare, c.want) << static_cast<int>(c.level);
  }
  SetLogOutputForTesting(2, nullptr);
}

TEST(LibraryLogger, FormatAtRecordsTheCaller) {
  // The default arguments of FormatAt are evaluated where the text is converted, which is the call
  // of this lambda and not its body.
  auto where = [](FormatAt f) { return f; };
  FormatAt f = where("PathID %d");
  EXPECT_EQ(f.format, "PathID %d");
  // The conversion happens two lines above, so a line inserted between them would break this
  // check.
  EXPECT_EQ(f.line, __LINE__ - 2);
  EXPECT_THAT(std::string(f.file), ::testing::EndsWith("log_test.cc"));
}

}  // namespace
}  // namespace quic::utils
