// The command socket: a TCP listener on the loopback address whose every connection carries one
// command line and gets one raw text reply. No authentication: it must listen on 127.0.0.1.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/tcp_listener.h"
#include "mpcore/cmd/clisock/cli_core.h"
#include "mpcore/cmd/clisock/cli_dispatch.h"
#include "mpcore/utils/conn_tasks.h"

namespace corvane::proxy {
class SessionTable;
}

namespace corvane::clisock {

// Logs "CLI socket listen on %v" with "host:port", listens there and accepts for the life of
// the process, each connection on a task of its own running handleClientCliMsg
// (clientDispatcher) or handleServerCliMsg over the table given to SetServerSessionTable.
// Blocks; returns only when the listener cannot be opened ("cli socket listen err %v").
void StartCliSock(bool clientDispatcher, const std::string& host, int port);

// The gateway's session table for StartCliSock's gateway dispatcher; it must outlive the
// socket. Without one the dumps are empty and closeCID fails.
void SetServerSessionTable(proxy::SessionTable* table);
std::shared_ptr<CliSessions> NewSessionTableCli(proxy::SessionTable* table);

// The listener and its connection tasks, closable (StartCliSock keeps one for good).
class CliSock {
 public:
  using Handler = std::function<void(base::net::Conn&)>;

  static base::Result<std::unique_ptr<CliSock>> Listen(const base::net::UDPAddr& at,
                                                       Handler handler);
  // The client dispatcher over `core`.
  static Handler ClientHandler(std::shared_ptr<CliCore> core, CliLimits limits = {});
  static Handler ServerHandler(std::shared_ptr<CliSessions> sessions, CliLimits limits = {});

  ~CliSock();
  // Accepts until Close; a failed accept is logged as "cli socket accept err: %v" and retried
  // after 100 ms.
  void Serve();
  // Ends Serve and waits for the connection tasks, which end by their read deadline at most.
  void Close();
  base::net::UDPAddr Addr() const { return listener_->Addr(); }

 private:
  CliSock(std::unique_ptr<base::net::TCPListener> l, Handler h)
      : listener_(std::move(l)), handler_(std::move(h)) {}
  std::unique_ptr<base::net::TCPListener> listener_;
  Handler handler_;
  std::atomic<bool> closed_{false};
  utils::ConnTasks conns_;
};

}  // namespace corvane::clisock
