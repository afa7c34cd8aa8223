/*
 * Pins the seeded byte stream to known hashes and hex, then checks that filling it piece by piece
 * gives the same bytes as filling it at once.
 */
#include "tools/mpq-client/byte_pattern.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace mpq {
namespace {

// Expected bytes and hashes from Python's cryptography package (AES-128-CTR, the key the seed
// makes, an all-zero counter block, over zero bytes).
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so byte 0x7e gives "7e".
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string Sha256Hex(const std::vector<uint8_t>& b) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// The four bytes of 0xdeadbeef all differ, so a key built in another byte order would fail here.
// 100001 is 6250 blocks of 16 plus 1 byte, so that case also ends inside a block.
TEST(BytePatternTest, BytesAreTheKeyStreamOfTheSeedsKey) {
  struct Case {
    uint32_t seed;
    size_t n;
    std::string sha256;
  };
  for (const Case& c : {Case{5489, size_t{1} << 20,
                             "5d51b27b49b51611ba68dec6acaed61bc843a8eecfccadb3974cf110938cc231"},
                        Case{0xdeadbeef, 100001,
                             "dca59be622565e3526d4607e4f99a15fdeafbe95167b28d5b4caa77db4cdd0f2"}}) {
    std::vector<uint8_t> b(c.n);
    BytePattern(c.seed).Fill(b.data(), b.size());
    EXPECT_EQ(Sha256Hex(b), c.sha256) << "seed " << c.seed;
  }
  std::vector<uint8_t> b(1000003);
  BytePattern(7).Fill(b.data(), b.size());
  EXPECT_EQ(Hex(b.data(), 16), "7e080a4e4d8807d76557cfe0c652b9b1");
  EXPECT_EQ(Hex(b.data() + b.size() - 16, 16), "def87dde4c79714885151a1ed81197f4");
}

TEST(BytePatternTest, AnyCutGivesTheSameBytes) {
  std::vector<uint8_t> whole(100000);
  BytePattern(7).Fill(whole.data(), whole.size());
  for (const std::vector<size_t>& pieces :
       {std::vector<size_t>{1, 2, 3, 5, 8, 13}, {4, 4, 7}, {32768, 1, 32767}, {3}}) {
    BytePattern pattern(7);
    std::vector<uint8_t> cut(whole.size());
    size_t at = 0;
    for (size_t k = 0; at < cut.size(); ++k) {
      // The last piece is trimmed to what is left. With {32768, 1, 32767} the fifth piece ends at
      // 98305, so the sixth shrinks to 1695 bytes.
      const size_t n = std::min(pieces[k % pieces.size()], cut.size() - at);
      pattern.Fill(cut.data() + at, n);
      at += n;
    }
    EXPECT_EQ(cut, whole) << "first piece " << pieces[0];
  }
}

}  // namespace
}  // namespace mpq
