/*
 * Keeps a network as an address without host bits and a prefix length; a lookup clears the same
 * host bits in the candidate and compares bytes. The stored length, 4 or 16, marks the family.
 */
#include "base/net/ip_net.h"

#include <algorithm>
#include <array>

namespace base::net {

namespace {

// Keeps the first `bits` bits of b.
void ClearHostBits(uint8_t* b, size_t len, int bits) {
  for (size_t i = 0; i < len; ++i) {
    // With 20 bits, byte 1 is kept whole, byte 2 has keep 4 and mask 0xf0, and byte 3 has keep -4
    // and becomes 0.
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
}

}  // namespace

Result<IPNet> IPNet::ParseCIDR(std::string_view text) {
  auto bad = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto ip = IP::Parse(addr);
  if (!ip) return bad();
  bool v6 = addr.find(':') != std::string_view::npos;
  int max = v6 ? 128 : 32;
  if (len.empty()) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
    // Checked at each digit, so a long number stops before bits can overflow.
    if (bits > max) return bad();
  }
  std::array<uint8_t, 16> b{};
  size_t n = v6 ? 16 : 4;
  // IP::Parse returns IPv4 mapped to 16 bytes; To4() takes the four that count.
  std::copy_n(v6 ? ip->Bytes().data() : ip->To4()->data(), n, b.data());
  ClearHostBits(b.data(), n, bits);
  IPNet out;
  out.net_ = IP::FromBytes(ByteSpan(b.data(), n));
  out.bits_ = bits;
  return out;
}

IPNet IPNet::Host(const IP& ip) {
  IPNet out;
  out.net_ = ip;
  out.bits_ = static_cast<int>(ip.Len()) * 8;
  return out;
}

bool IPNet::Contains(const IP& ip) const {
  // An unset network contains nothing, and an unset address is in no network.
  if (net_.IsZero() || ip.IsZero()) return false;
  std::array<uint8_t, 16> b{};
  size_t n;
  if (auto v4 = ip.To4()) {
    if (!Is4()) return false;
    std::copy_n(v4->data(), 4, b.data());
    n = 4;
  } else {
    if (Is4()) return false;
    std::copy_n(ip.Bytes().data(), 16, b.data());
    n = 16;
  }
  ClearHostBits(b.data(), n, bits_);
  return std::equal(b.begin(), b.begin() + n, net_.Bytes().begin());
}

std::string IPNet::String() const {
  if (net_.IsZero()) return "<nil>";
  return net_.String() + "/" + std::to_string(bits_);
}

}  // namespace base::net
