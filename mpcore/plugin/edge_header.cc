/*
 * Builds and reads the header that precedes traffic to the edge gateway. The text form checks its
 * host and port, then hands over to the endpoint form, which picks the address length and writes
 * the fields in wire order. Builder and parser share one CRC function, so both hash the same
 * address bytes, 4 or 16, as stand on the wire.
 */
#include "mpcore/plugin/edge_header.h"

#include <zlib.h>

#include "base/format.h"

namespace corvane::plugin {

namespace {
void PutEdgeU16(base::ByteWriter& w, uint16_t v) {
  w.WriteByte(static_cast<uint8_t>(v >> 8));
  w.WriteByte(static_cast<uint8_t>(v));
}
void PutEdgeU32(base::ByteWriter& w, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) w.WriteByte(static_cast<uint8_t>(v >> s));
}
uint32_t GetEdgeU32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
}  // namespace

uint32_t EdgeHeaderCRC(base::ByteSpan ip, uint16_t port, uint32_t timestamp,
                       std::string_view token) {
  base::Bytes in;
  base::ByteWriter w(in);
  w.Write(ip);
  PutEdgeU16(w, port);
  PutEdgeU32(w, timestamp);
  w.Write(token);
  // Calling crc32 with a null buffer returns zlib's starting value, which the second call carries
  // on from.
  uLong c = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(c, in.data(), static_cast<uInt>(in.size())));
}

base::Result<base::Bytes> BuildEdgeHeader(const base::net::UDPAddr& target, std::string_view token,
                                          uint32_t timestamp) {
  if (target.ip.IsZero()) return base::Errorf("edge target %s has no IP address", target.String());
  base::Bytes out;
  base::ByteWriter w(out);
  w.Write(std::string_view("L4"));
  base::ByteSpan ip;
  // Declared outside the branch because `ip` only points into it and is read again for the write
  // and the CRC below.
  std::array<uint8_t, 4> v4{};
  uint32_t flags = 1u << 24;  // id 0, version 1
  if (auto a = target.ip.To4()) {
    v4 = *a;
    ip = base::ByteSpan(v4.data(), 4);
  } else {
    ip = target.ip.Bytes();
    // Added to the version bit, this gives 0x81000000, one of the two flag words the parser
    // accepts.
    flags |= 1u << 31;
  }
  PutEdgeU32(w, flags);
  w.Write(ip);
  PutEdgeU16(w, target.port);
  PutEdgeU32(w, timestamp);
  PutEdgeU32(w, EdgeHeaderCRC(ip, target.port, timestamp, token));
  return out;
}

base::Result<base::Bytes> BuildEdgeHeaderText(std::string_view hostport, std::string_view token,
                                              uint32_t timestamp) {
  std::string host, port;
  if (base::Error e = base::net::SplitHostPort(hostport, host, port)) return e;
  auto ip = base::net::IP::Parse(host);
  if (!ip) return base::Errorf("edge target host %q is not an IP address", host);
  uint32_t v = 0;
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check; leading zeros pass, and "00443" reads as 443.
  if (port.empty() || port.size() > 5) return base::Errorf("invalid port %q", port);
  for (char c : port) {
    if (c < '0' || c > '9') return base::Errorf("invalid port %q", port);
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return base::Errorf("invalid port %q", port);
  base::net::UDPAddr a;
  a.ip = *ip;
  a.port = static_cast<uint16_t>(v);
  return BuildEdgeHeader(a, token, timestamp);
}

base::Result<EdgeHeader> ParseEdgeHeader(base::ByteSpan b, std::string_view token) {
  if (b.size() < 6) return base::Error::New("short edge header");
  if (b[0] != 'L' || b[1] != '4') return base::Error::New("bad magic");
  EdgeHeader h;
  h.flags = GetEdgeU32(b.data() + 2);
  size_t alen = 0;
  if (h.flags == 0x01000000u) {
    alen = 4;
  } else if (h.flags == 0x81000000u) {
    alen = 16;
  } else {
    return base::Errorf("bad flags %08x", h.flags);
  }
  // Comes to 6 + 4 + 10 = 20 bytes for IPv4 and 32 for IPv6. Bytes beyond that are left alone, so
  // the payload may follow in the same buffer.
  h.length = 6 + alen + 2 + 4 + 4;
  if (b.size() < h.length) return base::Error::New("short edge header");
  const uint8_t* p = b.data() + 6;
  h.target.ip = base::net::IP::FromBytes(base::ByteSpan(p, alen));
  p += alen;
  h.target.port = static_cast<uint16_t>(p[0] << 8 | p[1]);
  h.timestamp = GetEdgeU32(p + 2);
  h.crc = GetEdgeU32(p + 6);
  // A mismatch is reported through the flag, not as an error, so the caller has to check it as
  // well as the result.
  h.crcOK =
      h.crc == EdgeHeaderCRC(base::ByteSpan(b.data() + 6, alen), h.target.port, h.timestamp, token);
  return h;
}

}  // namespace corvane::plugin
