// A TCP connection: blocking reads and writes over a non-blocking socket, deadlines that another
// task may move (waking a blocked call), half-close, keep-alive.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/net/poll_fd.h"

namespace base::net {

class TCPConn final : public Conn {
 public:
  // Connects within `timeout` (zero: the system's own limit).
  static Result<std::unique_ptr<TCPConn>> Dial(const UDPAddr& to, Duration timeout,
                                               Clock& clock);
  // Wraps a connected non-blocking socket.
  TCPConn(int fd, Clock& clock);

  Result<size_t> Read(uint8_t* p, size_t n) override;
  Error Write(ByteSpan b) override;
  Error Close() override;
  UDPAddr LocalAddr() const override { return local_; }
  UDPAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(Time t) override { fd_.SetReadDeadline(t); }
  void SetWriteDeadline(Time t) override { fd_.SetWriteDeadline(t); }
  bool CanHalfClose() const override { return true; }
  Error CloseRead() override;
  Error CloseWrite() override;

  // Keep-alive probes after `idle` of silence, every `idle` (Go's 15 s by default).
  Error SetKeepAlive(bool on, Duration idle = Duration::Seconds(15));
  Error SetNoDelay(bool on);

 private:
  PollFd fd_;
  UDPAddr local_;
  UDPAddr remote_;
};

}  // namespace base::net
