/*
 * Runs one accept task and one task per connection, each passing its connection to the shared
 * responder. They meet Close through closed_ and open_, both guarded by mu_. Close joins the
 * accept task before the conversations, so none can be spawned once JoinAll runs.
 */
#include "tools/gateway-control/control_listener.h"

#include "base/clock.h"
#include "base/log.h"

namespace gwcontrol {

base::Result<std::unique_ptr<ControlListener>> ControlListener::Start(
    ControlResponder& r, const base::net::UDPAddr& at) {
  auto l = base::net::TCPListener::Listen(at, base::SystemClock());
  if (!l.ok()) return l.error();
  return std::make_unique<ControlListener>(r, std::move(*l));
}

ControlListener::ControlListener(ControlResponder& r, std::unique_ptr<base::net::TCPListener> l)
    : responder_(r), listener_(std::move(l)), addr_(listener_->Addr()) {
  accept_ = base::Spawn("ctl-accept", [this] { AcceptLoop(); });
}

void ControlListener::AcceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) {
      std::lock_guard l(mu_);
      if (closed_) return;
      LOG_WARN("control: accept on %s: %v", addr_.String(), c.error());
      continue;
    }
    std::shared_ptr<base::net::TCPConn> conn = std::move(*c);
    {
      std::lock_guard l(mu_);
      // A connection accepted while Close ran has missed its deadline sweep; serving it could
      // leave JoinAll waiting.
      if (closed_) return;
      open_.insert(conn.get());
    }
    conns_.Spawn("ctl-conn", [this, conn] {
      ControlPeer peer{0, conn->RemoteAddr().String()};
      responder_.ServeMaybeHeader(*conn, peer);
      // The captured conn outlives this erase, so the raw pointers Close walks under mu_ still
      // point to live connections.
      std::lock_guard l(mu_);
      open_.erase(conn.get());
    });
  }
}

void ControlListener::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // A passed deadline wakes each conversation's blocked read; its task then closes.
    for (auto* c : open_) c->SetDeadline(base::SystemClock().Now());
  }
  listener_->Close();
  accept_.Join();
  conns_.JoinAll();
}

}  // namespace gwcontrol
