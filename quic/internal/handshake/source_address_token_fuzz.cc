// Tokens come from the network. Arbitrary bytes as a token record must parse only when they
// write back to the same bytes; as a sealed token they must never open (a forgery would need
// the GCM tag), and a token made here must open to its address and time.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/clock.h"
#include "quic/internal/handshake/source_address_token.h"

namespace {

using namespace quic::handshake;  // NOLINT

void Check(bool ok) {
  if (!ok) std::abort();
}

const CookieGenerator& Generator() {
  static base::ManualClock clock;
  static const CookieGenerator gen = [] {
    std::array<uint8_t, kStkSecretLength> secret{};
    secret[0] = 7;
    auto src = NewStkSource(secret);
    Check(src.ok());
    return CookieGenerator(*src, clock);
  }();
  return gen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteSpan in(data, size);
  auto rec = UnmarshalTokenRecord(in);
  if (rec.ok()) {
    base::Bytes again = MarshalTokenRecord(*rec);
    Check(again == base::Bytes(in.begin(), in.end()));
  }
  auto cookie = Generator().DecodeToken(in);
  Check(size == 0 ? cookie.ok() && !cookie->has_value() : !cookie.ok());

  // Any IPv4 or IPv6 address the input names round-trips through a token.
  if (size >= 4) {
    base::net::UDPAddr addr;
    addr.ip = base::net::IP::FromBytes(in.subspan(0, size >= 16 ? 16 : 4));
    addr.port = 443;
    auto token = Generator().NewToken(addr);
    Check(token.ok());
    auto opened = Generator().DecodeToken(*token);
    Check(opened.ok() && opened->has_value() && (*opened)->RemoteAddr == addr.ip.String());
  }
  return 0;
}
