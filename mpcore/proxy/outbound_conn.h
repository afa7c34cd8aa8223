// OutboundConn: the byte connection around one stream or datagram flow towards the
// gateway. It writes the stream header in front of the first bytes (never on a datagram flow),
// counts the bytes both ways and passes everything else through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/net/conn.h"
#include "mpcore/proxy/stream_header.h"

namespace corvane::proxy {

class OutboundConn final : public base::net::ForwardingConn {
 public:
  // `udp` selects command 3 (a UDP association on the stream), otherwise 1; `control` command 5.
  OutboundConn(std::unique_ptr<base::net::Conn> inner, base::net::UDPAddr target, bool udp,
               bool control, int connType);

  // Reads pass through, counted in Recv().
  base::Result<size_t> Read(uint8_t* p, size_t n) override;
  // The header first when not yet sent (and not a datagram flow), in one write of its own; a
  // failed header write returns "write header failed: %v" (logged) and leaves the caller's
  // bytes unwritten, and the next Write tries the header again. A zero-byte Write still sends
  // the header.
  base::Error Write(base::ByteSpan b) override;

  // Writes the header now when it has not been sent (no-op on a datagram flow).
  base::Error WriteHeader();
  bool HeaderSent() const { return headerSent_; }
  // Bytes written on the inner connection, header included; bytes read.
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t Recv() const { return recv_.load(std::memory_order_relaxed); }
  const base::net::UDPAddr& Target() const { return target_; }
  bool IsUDP() const { return udp_; }
  int ConnType() const { return connType_; }

 private:
  base::net::UDPAddr target_;
  bool udp_;
  bool control_;
  int connType_;
  bool headerSent_ = false;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> recv_{0};
};

// A TCP flow: the header goes out at once; its error (the connection is returned either way,
// for the caller to close) fails the dial.
struct DialResult {
  std::unique_ptr<OutboundConn> conn;
  base::Error err;
};
DialResult DialConn(std::unique_ptr<base::net::Conn> inner, const base::net::UDPAddr& target);
// The control channel's stream: target ::ffff:0.0.0.0 port 0, header on the first Write.
std::unique_ptr<OutboundConn> DialControl(std::unique_ptr<base::net::Conn> inner);

}  // namespace corvane::proxy
