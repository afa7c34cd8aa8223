/*
 * Puts the stream header in front of what the caller writes and counts bytes both ways. A TCP dial
 * sends the header at once, while the control stream sends it with its first write. headerSent_ is
 * a plain flag, so writes must come from one thread at a time.
 */
#include "mpcore/proxy/outbound_conn.h"

#include "base/format.h"
#include "base/log.h"

namespace corvane::proxy {

OutboundConn::OutboundConn(std::unique_ptr<base::net::Conn> inner, base::net::UDPAddr target,
                           bool udp, bool control, int connType)
    : ForwardingConn(std::move(inner)),
      target_(std::move(target)),
      udp_(udp),
      control_(control),
      connType_(connType) {}

base::Result<size_t> OutboundConn::Read(uint8_t* p, size_t n) {
  auto r = Inner().Read(p, n);
  if (r.ok()) recv_.fetch_add(*r, std::memory_order_relaxed);
  return r;
}

base::Error OutboundConn::WriteHeader() {
  if (headerSent_ || connType_ == kConnTypeDatagram) return {};
  uint8_t command = control_ ? kCommandControl : (udp_ ? kCommandUDP : kCommandTCP);
  auto h = BuildStreamHeader(command, target_);
  // A target that cannot be encoded and a failed write take the same path: headerSent_ stays
  // false, so the next Write starts with the header again.
  base::Error e = h.ok() ? Inner().Write(*h) : h.error();
  if (e) {
    LOG_ERROR("write header failed: %v", e);
    return base::Error::Wrap(e, "write header failed");
  }
  sent_.fetch_add(h->size(), std::memory_order_relaxed);
  headerSent_ = true;
  return {};
}

base::Error OutboundConn::Write(base::ByteSpan b) {
  if (base::Error e = WriteHeader()) return e;
  if (b.empty()) return {};
  base::Error e = Inner().Write(b);
  // The inner Write reports all or an error; on an error the count is unknown, so only
  // complete writes are counted.
  if (!e) sent_.fetch_add(b.size(), std::memory_order_relaxed);
  return e;
}

DialResult DialConn(std::unique_ptr<base::net::Conn> inner, const base::net::UDPAddr& target) {
  DialResult r;
  r.conn = std::make_unique<OutboundConn>(std::move(inner), target, false, false, kConnTypeStream);
  r.err = r.conn->WriteHeader();
  return r;
}

std::unique_ptr<OutboundConn> DialControl(std::unique_ptr<base::net::Conn> inner) {
  base::net::UDPAddr zero;
  zero.ip = base::net::IP::V4(0, 0, 0, 0).To16();
  return std::make_unique<OutboundConn>(std::move(inner), zero, false, true, kConnTypeStream);
}

}  // namespace corvane::proxy
