// A listening TCP socket whose Accept a Close from another task wakes.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/net/poll_fd.h"
#include "base/net/tcp_conn.h"

namespace base::net {

class TCPListener {
 public:
  // Binds `at` (port 0: any free port) with SO_REUSEADDR and listens.
  static Result<std::unique_ptr<TCPListener>> Listen(const UDPAddr& at, Clock& clock);
  TCPListener(int fd, Clock& clock);

  Result<std::unique_ptr<TCPConn>> Accept();
  Error Close() { return fd_.Close(); }
  UDPAddr Addr() const { return addr_; }

 private:
  PollFd fd_;
  UDPAddr addr_;
};

}  // namespace base::net
