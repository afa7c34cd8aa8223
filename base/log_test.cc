/*
 * Checks the logging macros end to end: level filtering, the caller's position, and how fatal and
 * panic end the process. Each test runs its body in a forked child, then inspects the wait status
 * and the text the child left in a file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child whose standard output goes to `path`, after the process
// logger was set up without a file in the customer form at `level`. Returns the wait status.
int RunWithProcessLogger(const std::string& path, const char* level,
                         const std::function<void()>& body) {
  // The child changes its own copy of the process logger and may die, leaving the test process
  // untouched.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    initLogOutput(true);
    FormatCustomerLogger(level);
    body();
    // A body that returns gives status 0, so a LOG_FATAL that came back would fail its test.
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogMacros : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file.
    path_ = (fs::temp_directory_path() / ("log_test." + std::to_string(::getpid()))).string();
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
};

int Touch(int* calls) {
  ++*calls;
  return 7;
}

TEST_F(LogMacros, FormatOnlyAdmittedLevelsWithTheCallerPosition) {
  // The offset 4 leads from here to the LOG_INFO call; adding or removing a line between them,
  // even a comment, breaks the expected position.
  static constexpr int kInfoLine = __LINE__ + 4;
  int status = RunWithProcessLogger(path_, "info", [&] {
    int calls = 0;
    LOG_DEBUG("skipped %d", Touch(&calls));
    LOG_INFO("[TCP] relay %d done", Touch(&calls));
    LOG_WARN("plain text");
    // Only the admitted line evaluated its arguments.
    _exit(calls == 1 ? 0 : 10 + calls);
  });
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 0 for exactly one evaluation, otherwise 10 plus the count: 10 for none,
  // 12 for two.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = ReadFile(path_);
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("level=info msg=\"[TCP] relay 7 done\" file=\"log_test.cc:" +
                     std::to_string(kInfoLine) + "\"\n"),
            std::string::npos)
      << out;
  // The option is spelled "warn", but the line spells the level "warning".
  EXPECT_NE(out.find("level=warning msg=\"plain text\""), std::string::npos) << out;
}

TEST_F(LogMacros, FatalEndsTheProcessWithStatusOne) {
  int status = RunWithProcessLogger(
      path_, "warn", [] { LOG_FATAL("[MpCore] %s", "close session by controller"); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(path_).find("level=fatal msg=\"[MpCore] close session by controller\""),
            std::string::npos);
}

TEST_F(LogMacros, PanicAborts) {
  int status = RunWithProcessLogger(path_, "info", [] { LOG_PANIC("BUG: %d", 1); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(ReadFile(path_).find("level=panic msg=\"BUG: 1\""), std::string::npos);
}

}  // namespace
}  // namespace base
