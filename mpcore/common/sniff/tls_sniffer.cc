// The server name of a TLS ClientHello, read from the first record. Offsets count from the
// start of the handshake message; each check keeps the error the callers know it by.
#include <optional>

#include "mpcore/common/sniff/sniff_header.h"

namespace corvane::sniff {

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A name of type 0 goes into out; a list without one leaves it empty.
base::Error ReadServerName(base::ByteSpan d, std::optional<std::string>& out) {
  if (d.size() < 2 || U16(d.data()) != d.size() - 2) return ErrNotClientHello();
  d = d.subspan(2);
  while (!d.empty()) {
    if (d.size() < 3) return ErrNotClientHello();
    uint8_t type = d[0];
    size_t len = U16(d.data() + 1);
    d = d.subspan(3);
    if (len > d.size()) return ErrNotClientHello();
    if (type == 0) {
      std::string name(reinterpret_cast<const char*>(d.data()), len);
      if (!name.empty() && name.back() == '.') return ErrNotClientHello();
      out = std::move(name);
      return {};
    }
    d = d.subspan(len);
  }
  return {};
}

base::Result<std::string> ReadClientHello(base::ByteSpan p) {
  if (p.size() < 42) return ErrNoClue();
  size_t sid = p[38];
  if (sid > 32 || p.size() < 39 + sid + 2) return ErrNoClue();
  p = p.subspan(39 + sid);
  size_t cs = U16(p.data());
  p = p.subspan(2);
  if (cs % 2 == 1 || cs > p.size()) return ErrNotClientHello();
  p = p.subspan(cs);
  if (p.empty()) return ErrNoClue();
  size_t cm = p[0];
  p = p.subspan(1);
  if (cm > p.size()) return ErrNoClue();
  p = p.subspan(cm);
  if (p.size() < 2) return ErrNotClientHello();
  if (U16(p.data()) != p.size() - 2) return ErrNotClientHello();
  p = p.subspan(2);
  while (!p.empty()) {
    if (p.size() < 4) return ErrNotClientHello();
    uint16_t type = U16(p.data());
    size_t len = U16(p.data() + 2);
    p = p.subspan(4);
    if (len > p.size()) return ErrNotClientHello();
    if (type == 0) {
      std::optional<std::string> name;
      BASE_RETURN_IF_ERROR(ReadServerName(p.subspan(0, len), name));
      if (name) return std::move(*name);
    }
    p = p.subspan(len);
  }
  return ErrNotTLSHeader();
}

}  // namespace

base::Result<SniffHeader> SniffTLS(base::ByteSpan data) {
  if (data.size() <= 4) return ErrNoClue();
  if (data[0] != 22 || data[1] != 3) return ErrNotTLSHeader();
  size_t len = U16(data.data() + 3);
  if (data.size() < 5 + len) return ErrNoClue();
  auto host = ReadClientHello(data.subspan(5, len));
  if (!host.ok()) return host.error();
  return SniffHeader{SniffVersionTLS, std::move(*host)};
}

}  // namespace corvane::sniff
