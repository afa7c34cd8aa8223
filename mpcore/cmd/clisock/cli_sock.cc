/*
 * Runs the command socket: a TCP listener whose accepted connections are each given to a handler
 * on a task of their own. ClientHandler and ServerHandler bind the dispatcher's message functions
 * to a core or to a session source, and StartCliSock picks one, listens and serves. Serve and
 * Close meet through closed_: Close sets it before closing the listener, so Serve can tell
 * shutdown from a failed accept. The gateway's session table sits in a process-wide atomic
 * pointer.
 */
#include "mpcore/cmd/clisock/cli_sock.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "mpcore/proxy/session_table.h"

namespace corvane::clisock {
namespace {

// Stored with release and loaded with acquire, so a task that sees the pointer also sees the table
// as it was built before SetServerSessionTable.
std::atomic<proxy::SessionTable*> cli_server_table{nullptr};

class SessionTableCli final : public CliSessions {
 public:
  // Null: the table set by SetServerSessionTable at each call.
  explicit SessionTableCli(proxy::SessionTable* t) : table_(t) {}
  std::string DumpSession(uint64_t id, std::string_view kind) override {
    // Looked up once and kept in a local, so the null check and the call use the same pointer even
    // if the table is replaced in between.
    proxy::SessionTable* t = Table();
    return t ? t->DumpSession(id, kind) : std::string();
  }
  base::Error CloseSession(uint64_t id) override {
    proxy::SessionTable* t = Table();
    if (!t) return base::Error::New(base::Sprintf("session %x not found", id));
    return t->CloseSession(id);
  }

 private:
  proxy::SessionTable* Table() const {
    return table_ ? table_ : cli_server_table.load(std::memory_order_acquire);
  }
  proxy::SessionTable* table_;
};

}  // namespace

void SetServerSessionTable(proxy::SessionTable* table) {
  cli_server_table.store(table, std::memory_order_release);
}

std::shared_ptr<CliSessions> NewSessionTableCli(proxy::SessionTable* table) {
  return std::make_shared<SessionTableCli>(table);
}

base::Result<std::unique_ptr<CliSock>> CliSock::Listen(const base::net::UDPAddr& at,
                                                       Handler handler) {
  auto l = base::net::TCPListener::Listen(at, base::SystemClock());
  if (!l.ok()) return l.error();
  return std::unique_ptr<CliSock>(new CliSock(std::move(*l), std::move(handler)));
}

CliSock::Handler CliSock::ClientHandler(std::shared_ptr<CliCore> core, CliLimits limits) {
  // The lambda owns a share of the core, which keeps it alive as long as the handler exists.
  return [core = std::move(core), limits](base::net::Conn& c) {
    handleClientCliMsg(c, *core, limits);
  };
}

CliSock::Handler CliSock::ServerHandler(std::shared_ptr<CliSessions> sessions, CliLimits limits) {
  return [sessions = std::move(sessions), limits](base::net::Conn& c) {
    handleServerCliMsg(c, *sessions, limits);
  };
}

CliSock::~CliSock() { Close(); }

void CliSock::Serve() {
  while (!closed_.load(std::memory_order_acquire)) {
    auto c = listener_->Accept();
    // Checked before the error, so the accept that fails because Close shut the listener ends the
    // loop without being logged.
    if (closed_.load(std::memory_order_acquire)) return;
    if (!c.ok()) {
      LOG_ERROR("cli socket accept err: %v", c.error());
      // Keeps a lasting accept failure from spinning and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Shared with the task, so the connection is still at hand for closing when Spawn fails.
    std::shared_ptr<base::net::TCPConn> conn(std::move(*c));
    if (!conns_.Spawn("cli-conn", [this, conn] { handler_(*conn); })) {
      LOG_ERROR("cli socket accept err: %v", base::Error::New("cannot start a connection task"));
      (void)conn->Close();
    }
  }
}

void CliSock::Close() {
  // The exchange lets the first caller alone close the listener; the destructor may call Close
  // again.
  if (!closed_.exchange(true, std::memory_order_acq_rel)) (void)listener_->Close();
  conns_.JoinAll();
}

void StartCliSock(bool clientDispatcher, const std::string& host, int port) {
  const std::string addr = base::Sprintf("%s:%d", host, port);
  LOG_INFO("CLI socket listen on %v", addr);
  auto at = base::net::UDPAddr::Parse(addr);
  if (!at.ok()) {
    LOG_ERROR("cli socket listen err %v", at.error());
    return;
  }
  auto sock =
      CliSock::Listen(*at, clientDispatcher ? CliSock::ClientHandler(NewProcessCliCore())
                                            : CliSock::ServerHandler(NewSessionTableCli(nullptr)));
  if (!sock.ok()) {
    LOG_ERROR("cli socket listen err %v", sock.error());
    return;
  }
  // Kept for the life of the process: connection tasks may still run at exit.
  CliSock* s = sock->release();
  s->Serve();
}

}  // namespace corvane::clisock
