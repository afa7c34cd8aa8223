// The control responder on plain TCP: one conversation per accepted connection, which may begin
// with the control stream header. For checks against a reference client without a session.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "base/net/tcp_listener.h"
#include "base/task.h"
#include "tools/gateway-control/control_responder.h"

namespace gwcontrol {

class ControlListener {
 public:
  // Listens on `at` (port 0: any free one) and serves until Close.
  static base::Result<std::unique_ptr<ControlListener>> Start(ControlResponder& r,
                                                              const base::net::UDPAddr& at);
  ControlListener(ControlResponder& r, std::unique_ptr<base::net::TCPListener> l);
  ~ControlListener() { Close(); }

  base::net::UDPAddr Addr() const { return addr_; }
  // Stops accepting, ends the open conversations and waits for their tasks.
  void Close();

 private:
  void AcceptLoop();

  ControlResponder& responder_;
  std::unique_ptr<base::net::TCPListener> listener_;
  base::net::UDPAddr addr_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<base::net::Conn*> open_;  // guarded by mu_
  base::TaskSet conns_;
  base::Task accept_;
};

}  // namespace gwcontrol
