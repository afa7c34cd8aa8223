/*
 * Sends and receives datagrams over one bound socket, singly or in batches of at most kMaxBatch
 * per system call. Calls hand fd_ a lambda that makes one attempt and may be run again after a
 * wait, so whatever the kernel overwrites is set up inside it. Receiving normally waits in poll;
 * after WaitInRecv, RecvBatch waits in the receive call itself unless a read deadline is set.
 * Targets are converted to the socket's own family before sending.
 */
#include "base/net/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/net/sock_addr.h"

namespace base::net {

Result<std::unique_ptr<UDPSocket>> UDPSocket::Listen(const UDPAddr& at, Clock& clock) {
  auto bound = BoundSocket(at, SOCK_DGRAM, false);
  if (!bound.ok()) return bound.error();
  return std::make_unique<UDPSocket>(*bound, FamilyFor(at), clock);
}

UDPSocket::UDPSocket(int fd, int family, Clock& clock)
    : fd_(fd, clock), family_(family), local_(LocalAddrOf(fd)) {}

Error UDPSocket::WaitInRecv() {
  // Repeated calls do nothing. The flag is set only after the switch succeeded, so a failure
  // leaves RecvBatch waiting in poll.
  if (waitInRecv_) return {};
  if (Error e = fd_.BlockInReads()) return e;
  waitInRecv_ = true;
  return {};
}

Result<size_t> UDPSocket::RecvFrom(uint8_t* p, size_t n, UDPAddr& from) {
  auto r = RecvFromFull(p, n, from);
  if (!r.ok()) return r.error();
  // MSG_TRUNC reports the full length: a 1500-byte datagram read into 1000 bytes gives 1500, which
  // is cut to the 1000 really stored.
  return *r < n ? *r : n;
}

Result<size_t> UDPSocket::RecvFromFull(uint8_t* p, size_t n, UDPAddr& from) {
  sockaddr_storage ss;
  socklen_t len = 0;
  auto r = fd_.Read("read", [&](int fd) {
    // recvfrom overwrites the length, so each attempt must start from the full size.
    len = sizeof ss;
    return ::recvfrom(fd, p, n, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
  });
  if (!r.ok()) return r.error();
  // A source address that cannot be converted becomes an empty one; the datagram is still
  // delivered.
  from = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).value_or(UDPAddr{});
  return static_cast<size_t>(*r);
}

Result<size_t> UDPSocket::RecvBatch(std::span<RecvSlot> slots) {
  const size_t n = std::min(slots.size(), kMaxBatch);
  if (n == 0) return size_t{0};
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_storage ss[kMaxBatch];
  // At low rates each call gets one datagram: skipping the read that would find the queue
  // empty saves a system call per datagram. The wait is level-triggered, so a datagram that
  // came in since the last read is not missed.
  bool skipRead = batchDrained_.load(std::memory_order_relaxed);
  // With reads waiting in the kernel, the receive call itself is the wait (and a deadline
  // needs poll's time-out).
  const bool inKernel = waitInRecv_ && !fd_.HasReadDeadline();
  // MSG_WAITFORONE lets the call block for the first datagram only and takes the rest without
  // waiting.
  const int flags = MSG_TRUNC | (inKernel ? MSG_WAITFORONE : MSG_DONTWAIT);
  if (inKernel) skipRead = false;
  auto r = fd_.Read("read", [&](int fd) {
    // Poses as an empty queue so that fd_ waits for readiness first. Clearing the flag makes the
    // next run a real read.
    if (skipRead) {
      skipRead = false;
      errno = EAGAIN;
      return ssize_t{-1};
    }
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {slots[i].data, slots[i].cap};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &ss[i];
      msgs[i].msg_hdr.msg_namelen = sizeof ss[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return static_cast<ssize_t>(::recvmmsg(fd, msgs, static_cast<unsigned>(n), flags, nullptr));
  });
  if (!r.ok()) return r.error();
  // A Close wakes a read in the kernel with an empty result.
  if (inKernel && fd_.Closed()) return ClosedError();
  const size_t got = static_cast<size_t>(*r);
  // Filling 3 of 64 slots means the queue ran empty; 64 of 64 means more may be waiting, so the
  // next call reads at once.
  batchDrained_.store(got < n, std::memory_order_relaxed);
  for (size_t i = 0; i < got; ++i) {
    slots[i].len = msgs[i].msg_len;
    slots[i].from = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss[i]),
                                          msgs[i].msg_hdr.msg_namelen)
                        .value_or(UDPAddr{});
  }
  return got;
}

Error UDPSocket::SendTo(ByteSpan b, const UDPAddr& to) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddrFor(to, family_, ss);
  auto r = fd_.Write("write", [&](int fd) {
    return ::sendto(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&ss), len);
  });
  return r.ok() ? Error() : r.error();
}

Result<size_t> UDPSocket::SendBatch(std::span<const ByteSpan> datagrams, const UDPAddr& to) {
  sockaddr_storage ss;
  const socklen_t len = ToSockaddrFor(to, family_, ss);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  size_t sent = 0;
  // With kMaxBatch at 64, 150 datagrams go out as 64, 64 and 22.
  while (sent < datagrams.size()) {
    const size_t n = std::min(datagrams.size() - sent, kMaxBatch);
    for (size_t i = 0; i < n; ++i) {
      const ByteSpan d = datagrams[sent + i];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    auto r = fd_.Write("write", [&](int fd) {
      return static_cast<ssize_t>(
          ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT));
    });
    if (!r.ok()) {
      // Once something was sent, the count is the result and the error is dropped; the caller sees
      // a count below the number it offered.
      if (sent == 0) return r.error();
      break;
    }
    sent += static_cast<size_t>(*r);
    // A short count means the next datagram was not accepted, so stopping here keeps the count an
    // unbroken prefix.
    if (static_cast<size_t>(*r) < n) break;
  }
  return sent;
}

}  // namespace base::net
