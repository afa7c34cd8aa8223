// Names are read label by label; a compression pointer must point before its own position,
// and a name may not exceed 255 bytes, so loops through pointers end. Answer owner names are
// skipped whatever their form (compressed or not), and only A data of 4 bytes and AAAA data of
// 16 bytes count as addresses.
#include "mpcore/common/sniff/dns_sniffer.h"

#include "base/format.h"
#include "base/net/dns_name.h"

namespace corvane::sniff {

namespace {

constexpr size_t kMaxName = 255;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

base::Error Malformed(std::string_view cause) {
  return base::Errorf("SniffDNSReply panic: %s", cause);
}

uint16_t U16(base::ByteSpan m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

// Reads the name at pos; pos ends behind the name (behind its first pointer, if any).
base::Error parseDomainName(base::ByteSpan m, size_t& pos, std::string& name) {
  size_t at = pos;
  bool jumped = false;
  size_t wire = 0;
  while (true) {
    if (at >= m.size()) return Malformed("name runs past the end of the message");
    uint8_t b = m[at];
    if (b == 0) {
      if (!jumped) pos = at + 1;
      return {};
    }
    if (b >= 192) {
      if (at + 1 >= m.size()) return Malformed("pointer runs past the end of the message");
      size_t target = static_cast<size_t>(b & 0x3f) << 8 | m[at + 1];
      if (target >= at) return Malformed("compression pointer does not point backwards");
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((b & 0xC0) != 0) return Malformed("label type is not supported");
    wire += 1 + b;
    if (wire > kMaxName) return Malformed("name is longer than 255 bytes");
    if (at + 1 + b > m.size()) return Malformed("label runs past the end of the message");
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m.data() + at + 1), b);
    at += 1 + b;
  }
}

base::Error skipDomainName(base::ByteSpan m, size_t& pos) {
  auto end = base::net::SkipDNSName(m, pos);
  if (!end.ok()) return Malformed(end.error().Text());
  pos = *end;
  return {};
}

}  // namespace

base::Result<DNSReply> SniffDNSReply(base::ByteSpan m) {
  if (m.size() < 12) return base::Error::New("not enough data to sniff");
  if ((m[2] & 0x80) == 0) return base::Error::New("not a DNS reply");
  if ((m[3] & 0x0f) != 0) return base::Error::New("no answer");
  if (U16(m, 4) != 1) return base::Error::New("question count is not 1");
  uint16_t answers = U16(m, 6);
  DNSReply r;
  size_t pos = 12;
  BASE_RETURN_IF_ERROR(parseDomainName(m, pos, r.name));
  if (pos + 4 > m.size()) return Malformed("question runs past the end of the message");
  pos += 4;
  for (uint16_t i = 0; i < answers; ++i) {
    BASE_RETURN_IF_ERROR(skipDomainName(m, pos));
    if (pos + 10 > m.size()) return Malformed("record runs past the end of the message");
    uint16_t type = U16(m, pos);
    size_t rdlen = U16(m, pos + 8);
    pos += 10;
    if (pos + rdlen > m.size()) return Malformed("record data runs past the end of the message");
    if ((type == kTypeA && rdlen == 4) || (type == kTypeAAAA && rdlen == 16)) {
      r.addresses.emplace_back(m.begin() + pos, m.begin() + pos + rdlen);
    }
    pos += rdlen;
  }
  return r;
}

}  // namespace corvane::sniff
