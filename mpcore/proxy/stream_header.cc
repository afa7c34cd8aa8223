/*
 * Turns a target address into the binary header that opens a stream, and reads such a header back.
 * Text targets are parsed first and then take the same path as parsed addresses, ending in
 * AppendStreamHeader. ReadStreamHeader pulls one field at a time from a FieldReader, so it asks
 * for nothing beyond the header. The reader tests the address against the process-wide block
 * switch; the writers do not.
 */
#include "mpcore/proxy/stream_header.h"

#include <atomic>

#include "base/format.h"

namespace corvane::proxy {

namespace {
// Relaxed access is enough, as no other data is published through this flag.
std::atomic<bool> gBlockPrivateAddrSwitch{true};
}  // namespace

base::Error ConnFieldReader::ReadFull(uint8_t* p, size_t n) {
  size_t got = 0;
  // One Read may return fewer bytes than asked. With n of 0 the loop is skipped, so an empty
  // option value succeeds without touching the connection.
  while (got < n) {
    auto r = conn_.Read(p + got, n - got);
    if (!r.ok()) {
      // Tells a field cut short from an end before it: 2 of 4 address bytes give unexpected EOF,
      // none gives plain EOF.
      if (r.error().IsEOF() && got > 0) return base::Error::UnexpectedEOF();
      return r.error();
    }
    got += *r;
  }
  return {};
}

base::Result<uint16_t> ParsePortText(std::string_view text) {
  // Five digits at most keep v at 99999 or less, so it cannot overflow before the range test.
  // Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return base::Errorf("invalid port %q", text);
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Errorf("invalid port %q", text);
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return base::Errorf("invalid port %q", text);
  return static_cast<uint16_t>(v);
}

base::Result<base::net::UDPAddr> ParseIPTarget(std::string_view hostport) {
  std::string host, port;
  if (base::Error e = base::net::SplitHostPort(hostport, host, port)) return e;
  auto ip = base::net::IP::Parse(host);
  if (!ip) return base::Errorf("target host %q is not an IP address", host);
  auto p = ParsePortText(port);
  if (!p.ok()) return p.error();
  base::net::UDPAddr a;
  a.ip = *ip;
  a.port = *p;
  return a;
}

base::Error AppendStreamHeader(base::Bytes& out, uint8_t command,
                               const base::net::UDPAddr& target) {
  // Tested before the first write, so a refused target leaves out as it was.
  if (target.ip.IsZero()) {
    return base::Errorf("target %s has no IP address", target.String());
  }
  base::ByteWriter w(out);
  w.WriteByte(kHeaderVersion);
  w.WriteByte(command);
  if (auto v4 = target.ip.To4()) {
    w.WriteByte(kAddrTypeIPv4);
    w.Write(v4->data(), 4);
  } else {
    w.WriteByte(kAddrTypeIPv6);
    w.Write(target.ip.Bytes());
  }
  // High byte first: 443 is 0x01bb and goes out as 01 bb.
  w.WriteByte(static_cast<uint8_t>(target.port >> 8));
  w.WriteByte(static_cast<uint8_t>(target.port));
  w.WriteByte(0);  // option count
  w.WriteByte('\r');
  w.WriteByte('\n');
  return {};
}

base::Result<base::Bytes> BuildStreamHeader(uint8_t command, const base::net::UDPAddr& target) {
  base::Bytes out;
  out.reserve(kHeaderLenIPv6);
  if (base::Error e = AppendStreamHeader(out, command, target)) return e;
  return out;
}

base::Result<base::Bytes> BuildStreamHeaderText(uint8_t command, std::string_view hostport) {
  auto t = ParseIPTarget(hostport);
  if (!t.ok()) return t.error();
  return BuildStreamHeader(command, *t);
}

base::Bytes ControlStreamHeader() {
  base::net::UDPAddr zero;
  zero.ip = base::net::IP::V4(0, 0, 0, 0).To16();
  return *BuildStreamHeader(kCommandControl, zero);
}

base::Result<StreamHeader> ReadStreamHeader(FieldReader& r) {
  StreamHeader h;
  uint8_t b[16];
  if (base::Error e = r.ReadFull(b, 1)) return base::Errorf("read version failed: %v", e);
  if (b[0] != kHeaderVersion) return base::Errorf("unsupported version: %d", b[0]);
  if (base::Error e = r.ReadFull(b, 1)) return base::Errorf("read command failed: %v", e);
  h.command = b[0];
  if (base::Error e = r.ReadFull(b, 1)) return base::Errorf("read address type failed: %v", e);
  size_t alen = 0;
  if (b[0] == kAddrTypeIPv4) {
    alen = 4;
    if (base::Error e = r.ReadFull(b, 4)) return base::Errorf("read ipv4 failed: %v", e);
  } else if (b[0] == kAddrTypeIPv6) {
    alen = 16;
    if (base::Error e = r.ReadFull(b, 16)) return base::Errorf("read ipv6 failed: %v", e);
  } else {
    return base::Error::New("unsupport address type");
  }
  base::ByteSpan addr(b, alen);
  // A blocked target is refused as soon as its address is known; port, options and line end then
  // stay unread in the source.
  if (IsBlockedIP(addr)) return BlockedIPError(addr);
  h.target.ip = base::net::IP::FromBytes(addr);
  uint8_t port[2];
  if (base::Error e = r.ReadFull(port, 2)) return base::Errorf("read port failed: %v", e);
  h.target.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  uint8_t n = 0;
  if (base::Error e = r.ReadFull(&n, 1)) return base::Errorf("read opt failed: %v", e);
  // A length byte is at most 255, so each value fits. Options are read only to step over them,
  // each overwriting the one before.
  uint8_t tlv[255];
  for (int i = 0; i < n; ++i) {
    uint8_t t = 0, l = 0;
    if (base::Error e = r.ReadFull(&t, 1)) return base::Errorf("read tlv type failed: %v", e);
    if (base::Error e = r.ReadFull(&l, 1)) return base::Errorf("read tlv length failed: %v", e);
    if (base::Error e = r.ReadFull(tlv, l)) return base::Errorf("read tlv value failed: %v", e);
  }
  uint8_t crlf[2];
  if (base::Error e = r.ReadFull(crlf, 2)) return base::Errorf("read CRLF failed: %v", e);
  return h;
}

void SetBlockPrivateAddr(bool on) { gBlockPrivateAddrSwitch.store(on, std::memory_order_relaxed); }
bool BlockPrivateAddr() { return gBlockPrivateAddrSwitch.load(std::memory_order_relaxed); }

bool IsBlockedIP(base::ByteSpan addr) {
  if (!BlockPrivateAddr()) return false;
  const uint8_t* v4 = nullptr;
  if (addr.size() == 4) {
    v4 = addr.data();
  } else if (addr.size() == 16) {
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(addr.begin(), addr.begin() + 12, kMappedPrefix)) {
      v4 = addr.data() + 12;
    } else {
      // The mask drops the lowest bit, so fc and fd both match (fc00::/7), while the fe of fe80::
      // does not.
      return (addr[0] & 0xfe) == 0xfc;
    }
  } else {
    return false;
  }
  uint8_t a = v4[0], b = v4[1];
  switch (a) {
    case 10:
    case 9:
    case 11:
    case 21:
    case 22:
    case 26:
    case 28:
    case 29:
    case 30:
      return true;
    case 172:
      return b >= 16 && b <= 31;
    case 192:
      return b == 168;
    case 100:
      return b == 64 || b == 65;
    case 169:
      return b == 254;
    default:
      return false;
  }
}

std::string ByteListText(base::ByteSpan b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

base::Error BlockedIPError(base::ByteSpan addr) {
  return base::Error::New("blocked ip: " + ByteListText(addr));
}

}  // namespace corvane::proxy
