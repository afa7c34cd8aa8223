// Reads a socket's datagrams a batch per system call, each into its own pool buffer. The socket
// readers of both ends (and the raw blast that measures them) read through it, so one wake and
// one clock read serve every datagram already queued.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "quic/packet_buffer.h"

namespace quic {

// Datagrams a socket reader takes per wake at most.
inline constexpr size_t kReadBatch = 16;

class DatagramBatchReader {
 public:
  // Waits for a datagram, then takes those already queued behind it; the count read.
  base::Result<size_t> Read(base::net::UDPSocket& sock);
  // Datagram i of the last Read in its buffer, or nothing (not Held) when it was larger than
  // any packet and so cut by the read: not ours to parse.
  PacketBuffer Take(size_t i);
  const base::net::UDPAddr& From(size_t i) const { return slots_[i].from; }

 private:
  PacketBuffer bufs_[kReadBatch];
  base::net::UDPSocket::RecvSlot slots_[kReadBatch];
  bool waitSet_ = false;
};

}  // namespace quic
