/*
 * Checks that a capture takes the entries its level admits, keeps them from the outputs and gives
 * the logger back its earlier state. FileLogger sends a private logger's output to a temporary
 * file, so a test can compare what was captured with what was written. The macro test uses the
 * process logger instead, and the fatal test forks because the entry ends its process.
 */
#include "base/log_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "quic/test_tools/temp_dir.h"

namespace base {
namespace {

// A logger whose standard output is a file, so a test can see what escaped the capture.
class FileLogger {
 public:
  FileLogger() {
    fd_ = ::open(dir_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Logger::Options o;
    o.stdout_fd = fd_;
    o.stderr_fd = fd_;
    // Forces the key=value form, which the searches for "msg=" below rely on.
    o.stdout_is_terminal = false;
    logger_ = std::make_unique<Logger>(o);
    logger_->SetOutputs(true);
  }
  ~FileLogger() { ::close(fd_); }
  Logger& logger() { return *logger_; }
  std::string Out() const { return dir_.Read("out"); }

 private:
  quic::test_tools::TempDir dir_{"log_capture_test"};
  int fd_ = -1;
  std::unique_ptr<Logger> logger_;
};

TEST(LogCapture, TakesAdmittedEntriesAndRestoresTheLogger) {
  FileLogger f;
  Logger& log = f.logger();
  // Stricter than the capture's level, so both the loosening and the restoring show.
  log.SetLevel(LogLevel::kWarning);
  {
    LogCapture c(LogLevel::kDebug, log);
    EXPECT_EQ(log.Level(), LogLevel::kDebug);
    log.Write(LogLevel::kError, "x.cc", 1, "Internal error: boom");
    log.Write(LogLevel::kDebug, "x.cc", 2, "\t-> &wire.PingFrame{Code:0x2, SeqID:0x0}");
    log.Write(LogLevel::kTrace, "x.cc", 3, "not admitted");
    // The keys are given out of alphabetical order: a capture keeps the caller's order, while a
    // written line sorts them.
    LogField fields[] = {{"path", "1"}, {"addr", "[::1]:1"}};
    log.Write(LogLevel::kInfo, "x.cc", 4, "with fields", fields);

    std::vector<LogCapture::Entry> e = c.Entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].level, LogLevel::kError);
    EXPECT_EQ(e[1].msg, "\t-> &wire.PingFrame{Code:0x2, SeqID:0x0}");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(e[2].fields, (Fields{{"path", "1"}, {"addr", "[::1]:1"}}));
    EXPECT_EQ(c.Messages(LogLevel::kInfo),
              (std::vector<std::string>{"Internal error: boom", "with fields"}));
    c.Clear();
    EXPECT_TRUE(c.Entries().empty());
  }
  EXPECT_EQ(f.Out(), "");  // nothing escaped while the capture lived
  EXPECT_EQ(log.Level(), LogLevel::kWarning);
  log.Write(LogLevel::kWarning, "x.cc", 5, "after");
  EXPECT_NE(f.Out().find("msg=after"), std::string::npos) << f.Out();
}

TEST(LogCapture, NestedCapturesHandBack) {
  FileLogger f;
  Logger& log = f.logger();
  LogCapture outer(LogLevel::kInfo, log);
  log.Write(LogLevel::kInfo, "x.cc", 1, "one");
  {
    LogCapture inner(LogLevel::kDebug, log);
    // Only the innermost capture gets an entry, so "two" must be missing from outer's messages
    // below.
    log.Write(LogLevel::kDebug, "x.cc", 2, "two");
    EXPECT_EQ(inner.Messages(), std::vector<std::string>{"two"});
  }
  EXPECT_EQ(log.Level(), LogLevel::kInfo);
  log.Write(LogLevel::kDebug, "x.cc", 3, "hidden again");
  log.Write(LogLevel::kInfo, "x.cc", 4, "three");
  EXPECT_EQ(outer.Messages(), (std::vector<std::string>{"one", "three"}));
}

TEST(LogCapture, ProcessLoggerMacros) {
  LogCapture c(LogLevel::kInfo);
  int formatted = 0;
  auto count = [&formatted] { return ++formatted; };
  // The level is checked before the arguments are evaluated, so count() first runs in the LOG_WARN
  // below and returns 1.
  LOG_DEBUG("skipped %d", count());
  LOG_WARN("[TCP] dial %s failed: %v", "127.0.0.1:1", count());
  EXPECT_EQ(formatted, 1);  // a level the capture does not admit formats nothing
  EXPECT_EQ(c.Messages(), std::vector<std::string>{"[TCP] dial 127.0.0.1:1 failed: 1"});
}

TEST(LogCapture, EveryEntryFromManyTasks) {
  FileLogger f;
  Logger& log = f.logger();
  LogCapture c(LogLevel::kInfo, log);
  constexpr int kTasks = 4, kEach = 250;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&log, t] {
      // The message is the task's number, so the entries can be counted per task afterwards: 4
      // tasks with 250 each.
      for (int i = 0; i < kEach; ++i) log.Write(LogLevel::kInfo, "x.cc", t, std::to_string(t));
    });
  }
  for (auto& t : tasks) t.join();
  std::vector<int> per(kTasks);
  for (const std::string& m : c.Messages()) ++per.at(std::stoi(m));
  EXPECT_EQ(per, std::vector<int>(kTasks, kEach));
  EXPECT_EQ(f.Out(), "");
}

// The process ends right after a fatal entry, so a capture could never be read: the line
// goes to the outputs as without one.
TEST(LogCapture, FatalStillReachesTheOutputs) {
  FileLogger f;
  // The child inherits the open descriptor, so what it writes lands in the file the parent reads
  // after waitpid.
  pid_t pid = ::fork();
  if (pid == 0) {
    LogCapture c(LogLevel::kInfo, f.logger());
    f.logger().Write(LogLevel::kFatal, "x.cc", 1, "last words");
    // Reached only if Write returned; status 3 then differs from the expected 1.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(f.Out().find("msg=\"last words\""), std::string::npos) << f.Out();
}

}  // namespace
}  // namespace base
