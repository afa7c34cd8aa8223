// Reads a socket's datagrams a batch per system call, each into its own pool buffer. The socket
// readers of both ends (and the raw blast that measures them) read through it, so one wake and
// one clock read serve every datagram already queued.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "quic/packet_buffer.h"
#include "quic/read_hold.h"

namespace quic {

// Datagrams a socket reader takes per wake at most.
inline constexpr size_t kReadBatch = 16;

class DatagramBatchReader {
 public:
  DatagramBatchReader() = default;
  // `holdAtPace`: a reader that feeds a session holds its next read briefly while datagrams
  // come at a steady pace (ReadHold); one that measures the socket itself does not.
  explicit DatagramBatchReader(bool holdAtPace) : holdAtPace_(holdAtPace) {}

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
  bool holdAtPace_ = false;
  ReadHold hold_;
  base::Time holdUntil_;
};

}  // namespace quic
