/*
 * Checks the address masking against fixed results, by its own inverse, and by its refusal of
 * input that is not IPv4. The vectors pin the exact bytes, which the round trip alone would not
 * do.
 */
#include "mpcore/proxy/encrypt_ipv4.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/net/ip.h"

namespace corvane::proxy {
namespace {

// Points into `s` without copying, so the string must outlive the span.
base::ByteSpan SignOf(const std::string& s) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(EncryptIPv4Test, NotesVectors) {
  std::string sign = "test-sign";
  EXPECT_EQ(base::HexEncode(IPv4Mask(SignOf(sign))), "b7f4f918");
  auto r = EncryptIPv4(base::Bytes{192, 0, 2, 10}, SignOf(sign));
  ASSERT_TRUE(r.ok());
  // Each byte is XORed with the mask: 192 is c0, and c0 ^ b7 = 77, which is 119.
  EXPECT_EQ(base::net::IP::FromBytes(*r).String(), "119.244.251.18");
  std::string empty;
  EXPECT_EQ(base::HexEncode(IPv4Mask(SignOf(empty))), "98c37c1a");
  EXPECT_EQ(
      base::net::IP::FromBytes(*EncryptIPv4(base::Bytes{192, 0, 2, 10}, SignOf(empty))).String(),
      "88.195.126.16");
  // The mapped form gives the same result.
  auto mapped = base::net::IP::Parse("::ffff:192.0.2.10")->To16();
  EXPECT_EQ(base::HexEncode(*EncryptIPv4(mapped.Bytes(), SignOf(sign))), "77f4fb12");
}

TEST(EncryptIPv4Test, ItsOwnInverseWithOneMaskPerSign) {
  // The fixed seed repeats the same cases on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 0 to 39 bytes.
    std::string sign(rng() % 40, '\0');
    for (auto& c : sign) c = static_cast<char>(rng());
    base::Bytes a{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    auto once = *EncryptIPv4(a, SignOf(sign));
    auto twice = *EncryptIPv4(once, SignOf(sign));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), twice.begin()));
    auto mask = IPv4Mask(SignOf(sign));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(once[k], a[k] ^ mask[k]);
  }
}

TEST(EncryptIPv4Test, RefusesOtherAddresses) {
  std::string sign = "s";
  // Sixteen bytes long, so it is the missing mapped prefix that refuses it; the next case fails on
  // length.
  EXPECT_EQ(EncryptIPv4(base::net::IP::Parse("2001:db8::1")->Bytes(), SignOf(sign)).error().Text(),
            "invalid ipv4 address");
  EXPECT_EQ(EncryptIPv4(base::Bytes{1, 2, 3}, SignOf(sign)).error().Text(), "invalid ipv4 address");
}

}  // namespace
}  // namespace corvane::proxy
