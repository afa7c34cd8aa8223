// The scripted control server of tests/go/rpcsrv (Go's net/rpc with encoding/gob) as a live
// child process: built once per test program, started per test, its event lines collected as
// they come so a test can wait for them. Loopback only; the server ends when its standard
// input closes, and Stop (or the destructor) closes it and reaps the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic/test_tools/oracle.h"
#include "quic/test_tools/temp_dir.h"

extern char** environ;

namespace corvane::test_tools {

class GoControlServer {
 public:
  // Builds the server once per process; empty on success, else why it failed.
  static const std::string& Build() {
    static std::string error = [] {
      static quic::test_tools::TempDir dir("rpcsrv");
      Binary() = dir.File("rpcsrv");
      quic::test_tools::ProcessResult r =
          quic::test_tools::BuildGo("tests/go/rpcsrv/main.go", Binary());
      return r.ok() ? std::string() : "building the Go control server failed: " + r.out + r.err;
    }();
    return error;
  }

  GoControlServer() = default;
  ~GoControlServer() { Stop(); }
  GoControlServer(const GoControlServer&) = delete;
  GoControlServer& operator=(const GoControlServer&) = delete;

  // Starts it with extra flags; returns the address it listens on ("" on failure).
  std::string Start(const std::vector<std::string>& flags = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {Binary(), "-listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      return "";
    }
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string part;
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        part.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = part.find('\n')) != std::string::npos;) {
          std::lock_guard l(mu_);
          lines_.push_back(part.substr(0, nl));
          part.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::string first;
    if (!WaitFor([&](const std::string& l) { return l.rfind("listening ", 0) == 0; }, &first)) {
      return "";
    }
    return first.substr(10);
  }

  // Sends one command line ("drop").
  void Command(const std::string& line) {
    std::string s = line + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, s.data(), s.size());
  }

  // Waits (at most `limit`) for a line matching `pred` beyond those already taken by earlier
  // waits; true when one came.
  bool WaitFor(const std::function<bool(const std::string&)>& pred, std::string* got = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; taken_ < lines_.size(); ++taken_) {
        if (pred(lines_[taken_])) {
          if (got) *got = lines_[taken_];
          ++taken_;
          return true;
        }
      }
      if (ended_) return false;
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && taken_ == lines_.size()) {
        return false;
      }
    }
  }
  bool WaitForPrefix(const std::string& prefix, std::string* got = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, got, limit);
  }

  // Every line so far.
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Lines starting with `prefix` that the server printed before this call. The server prints
  // a call's line before it answers, but the line reaches us through a pipe and a reader
  // thread: a round trip through its command input makes sure every earlier line is in.
  size_t Count(const std::string& prefix) {
    Sync();
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // Waits until the server has answered a sync command (without taking lines from WaitFor).
  void Sync() {
    if (stdin_ < 0) return;
    const std::string mark = "synced " + std::to_string(++syncs_);
    Command("sync " + std::to_string(syncs_));
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      if (ended_) return true;
      for (size_t i = lines_.size(); i-- > 0;) {
        if (lines_[i] == mark) return true;
      }
      return false;
    });
  }

  void Stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int status;
      // The server ends when its input closes; a hung one is ended after a grace period.
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 99) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
        }
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  static std::string& Binary() {
    static std::string path;
    return path;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
  bool ended_ = false;
  int syncs_ = 0;
};

}  // namespace corvane::test_tools
