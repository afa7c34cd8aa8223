/*
 * Wraps a flow the client opened and takes the stream header off the front, so that callers of
 * Read see payload only; the header's fields and the byte counts are then read through the
 * accessors.
 */
#include "mpcore/proxy/inbound_conn.h"

#include "base/format.h"
#include "base/log.h"

namespace corvane::proxy {

InboundConn::InboundConn(std::unique_ptr<base::net::Conn> inner, int connType, uint32_t connID,
                         uint64_t sessionID)
    : ForwardingConn(std::move(inner)), connType_(connType), connID_(connID), sessionID_(sessionID) {}

base::Error InboundConn::ParseHeader() {
  if (headerParsed_) return {};
  ConnFieldReader r(Inner());
  auto h = ReadStreamHeader(r);
  if (!h.ok()) {
    LOG_ERROR("parse header failed: %v", h.error());
    return base::Error::Wrap(h.error(), "parse header failed");
  }
  header_ = *h;
  headerParsed_ = true;
  return {};
}

base::Result<size_t> InboundConn::Read(uint8_t* p, size_t n) {
  // A datagram flow has no stream header to take off. ParseHeader reads from Inner() directly, so
  // header bytes are not counted in recv_.
  if (connType_ == kConnTypeStream && !headerParsed_) {
    if (base::Error e = ParseHeader()) return e;
  }
  auto r = Inner().Read(p, n);
  if (r.ok()) recv_.fetch_add(*r, std::memory_order_relaxed);
  return r;
}

base::Error InboundConn::Write(base::ByteSpan b) {
  base::Error e = Inner().Write(b);
  if (!e) sent_.fetch_add(b.size(), std::memory_order_relaxed);
  return e;
}

}  // namespace corvane::proxy
