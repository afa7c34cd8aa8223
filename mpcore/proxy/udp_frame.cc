/*
 * Turns a datagram and its IP address into one length-prefixed frame, and reads the fields ahead
 * of the payload back. Writer and reader apply the same kMaxUDPPayload limit, so a frame built
 * here passes the reader's length test. UDPTargetOf reduces a SOCKS5 address to an IP endpoint
 * that a frame can carry.
 */
#include "mpcore/proxy/udp_frame.h"

#include "base/format.h"

namespace corvane::proxy {

base::Error AppendUDPFrame(base::Bytes& out, base::ByteSpan addr, uint16_t port,
                           base::ByteSpan payload) {
  // Both checks run before the first write, so a refused call leaves out as it was.
  if (addr.size() != 4 && addr.size() != 16) return base::Error::New("invalid frame address");
  if (payload.size() > kMaxUDPPayload) return base::Error::New("payload length too large");
  base::ByteWriter w(out);
  w.WriteByte(addr.size() == 4 ? kAddrTypeIPv4 : kAddrTypeIPv6);
  w.Write(addr);
  // High byte first: port 8080 (0x1F90) goes out as 0x1F, 0x90.
  w.WriteByte(static_cast<uint8_t>(port >> 8));
  w.WriteByte(static_cast<uint8_t>(port));
  w.WriteByte(static_cast<uint8_t>(payload.size() >> 8));
  w.WriteByte(static_cast<uint8_t>(payload.size()));
  w.WriteByte('\r');
  w.WriteByte('\n');
  w.Write(payload);
  return {};
}

base::Result<UDPFrameHead> ReadUDPFrameHead(FieldReader& r) {
  UDPFrameHead h;
  uint8_t t = 0;
  if (base::Error e = r.ReadFull(&t, 1)) return e;
  if (t == kAddrTypeIPv4) {
    h.addrLen = 4;
    if (base::Error e = r.ReadFull(h.addr, 4)) return base::Errorf("read ipv4 failed: %v", e);
  } else if (t == kAddrTypeIPv6) {
    h.addrLen = 16;
    if (base::Error e = r.ReadFull(h.addr, 16)) return base::Errorf("read ipv6 failed: %v", e);
  } else {
    return base::Error::New("unsupport address type");
  }
  uint8_t b[2];
  if (base::Error e = r.ReadFull(b, 2)) return base::Errorf("read port failed: %v", e);
  h.port = static_cast<uint16_t>(b[0] << 8 | b[1]);
  if (base::Error e = r.ReadFull(b, 2)) return base::Errorf("read length failed: %v", e);
  size_t len = static_cast<size_t>(b[0] << 8 | b[1]);
  // Checked before the narrowing below; two bytes can hold up to 65535, which is above the limit.
  if (len > kMaxUDPPayload) return base::Error::New("payload length too large");
  h.length = static_cast<uint16_t>(len);
  // The line end is consumed but not compared, which leaves the reader at the first payload byte.
  if (base::Error e = r.ReadFull(b, 2)) return base::Errorf("read crlf failed: %v", e);
  return h;
}

base::Result<base::net::UDPAddr> UDPTargetOf(const socks5::Addr& a) {
  if (a.Type() == socks5::kAtypDomain) {
    return base::Errorf("UDP target %s is a domain name: only IP targets can be framed",
                        a.String());
  }
  auto u = a.UDPAddr();
  if (!u) return base::Error::New("UDP target is not an IP address");
  return *u;
}

}  // namespace corvane::proxy
