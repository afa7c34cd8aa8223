// The profiling listener: an HTTP listener on 127.0.0.1 with the process's own diagnostics
// pages under "/debug/pprof/", and a statistics task that logs a line a minute.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/tcp_listener.h"
#include "mpcore/utils/conn_tasks.h"
#include "mpcore/utils/mem_stats.h"

namespace corvane::utils {

// Starts a statistics task (for the life of the process), logs "profiling server on %v" and
// serves on 127.0.0.1:port until the listener fails, which it logs as
// "profiling server on %v err: %v" before returning. Blocks: run it on a task of its own.
void StartPProf(int port);

// The statistics line's figures. A "collection" is a FreeOSMem run (see mem_stats.h).
class RuntimeStatsLine {
 public:
  // The line for now, or nothing before the first collection of the process. The counts
  // given become the base of the next line.
  std::optional<std::string> Next(int threads, const CollectionCounts& now);

 private:
  CollectionCounts base_;
};

// The statistics task's loop: a line at once, then one every `period`. Never returns.
[[noreturn]] void RunRuntimeStats(base::Duration period);

// One response of the diagnostics pages.
struct PProfResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string location;  // for a redirect
  std::string body;
};
PProfResponse PProfPage(std::string_view path);

// The HTTP side alone, closable, for StartPProf and for tests. Each connection carries one
// request; its head must arrive within kHeadTimeout and hold at most kMaxHead bytes.
class PProfServer {
 public:
  static constexpr size_t kMaxHead = 8192;
  static constexpr base::Duration kHeadTimeout = base::Duration::Seconds(10);

  static base::Result<std::unique_ptr<PProfServer>> Listen(const base::net::UDPAddr& at);
  ~PProfServer();
  // Serves until Close (no error) or an accept failure (its error).
  base::Error Serve();
  void Close();
  base::net::UDPAddr Addr() const { return listener_->Addr(); }

 private:
  explicit PProfServer(std::unique_ptr<base::net::TCPListener> l) : listener_(std::move(l)) {}
  std::unique_ptr<base::net::TCPListener> listener_;
  std::atomic<bool> closed_{false};
  ConnTasks conns_;
};

}  // namespace corvane::utils
