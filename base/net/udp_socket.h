// A UDP socket bound to an address and port, with read and write deadlines, whose Close wakes a
// reader blocked in RecvFrom. An IPv4 address binds an IPv4 socket; an IPv6 one or none binds
// an IPv6 socket (dual-stack when no address is given), which reaches IPv4 peers through
// mapped addresses.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/net/poll_fd.h"

namespace base::net {

class UDPSocket final : public PacketConn {
 public:
  static Result<std::unique_ptr<UDPSocket>> Listen(const UDPAddr& at, Clock& clock);
  UDPSocket(int fd, int family, Clock& clock);

  Result<size_t> RecvFrom(uint8_t* p, size_t n, UDPAddr& from);
  // As RecvFrom, and gives the datagram's full length, which is above n when it was cut.
  Result<size_t> RecvFromFull(uint8_t* p, size_t n, UDPAddr& from);
  Error SendTo(ByteSpan b, const UDPAddr& to);
  // Sends the datagrams in order to one address with as few system calls as the kernel allows
  // (at most kMaxBatch per call); the count sent before the first that failed. An error only
  // when the first one fails.
  static constexpr size_t kMaxBatch = 64;
  Result<size_t> SendBatch(std::span<const ByteSpan> datagrams, const UDPAddr& to);
  // One slot of RecvBatch: `data` and `cap` are the caller's; `len` is the datagram's full
  // length, which is above cap when it was cut.
  struct RecvSlot {
    uint8_t* data = nullptr;
    size_t cap = 0;
    size_t len = 0;
    UDPAddr from;
  };
  // Waits for a datagram as RecvFrom does, then takes as many more as are already queued, up to
  // one per slot (at most kMaxBatch); the count filled.
  Result<size_t> RecvBatch(std::span<RecvSlot> slots);
  // From now on RecvBatch without a read deadline waits inside its receive call instead of in
  // poll, saving a system call per wake-up. For the socket's one batch reader, on its thread;
  // Close still wakes it, a deadline set while it waits applies from its next call.
  Error WaitInRecv();

  Result<size_t> ReadFrom(uint8_t* p, size_t n, UDPAddr& from) override {
    return RecvFrom(p, n, from);
  }
  Error WriteTo(ByteSpan b, const UDPAddr& to) override { return SendTo(b, to); }
  Error Close() override { return fd_.Close(); }
  UDPAddr LocalAddr() const override { return local_; }
  void SetReadDeadline(Time t) override { fd_.SetReadDeadline(t); }
  void SetWriteDeadline(Time t) override { fd_.SetWriteDeadline(t); }

  // Runs op(fd) for socket options while the descriptor is held open.
  template <class Op>
  Error Control(Op op) {
    return fd_.Control(op);
  }

 private:
  PollFd fd_;
  int family_;
  UDPAddr local_;
  // The last RecvBatch left the queue empty (it filled fewer slots than it offered): the next
  // one waits for readiness before it reads, instead of a read that would only say "empty".
  std::atomic<bool> batchDrained_{false};
  bool waitInRecv_ = false;  // the batch reader's thread only
};

}  // namespace base::net
