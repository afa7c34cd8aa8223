#include "tools/mpq-client/byte_pattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace mpq {
namespace {

// The 10000th output of a default-seeded 32-bit Mersenne Twister is fixed by the C++ standard.
TEST(BytePatternTest, WordsComeFromTheTwisterLeastSignificantByteFirst) {
  BytePattern pattern(5489);
  std::vector<uint8_t> b(4 * 10000);
  pattern.Fill(b.data(), b.size());
  const size_t at = 4 * 9999;
  const uint32_t w = uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
                     uint32_t{b[at + 3]} << 24;
  EXPECT_EQ(w, 4123659995u);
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
      const size_t n = std::min(pieces[k % pieces.size()], cut.size() - at);
      pattern.Fill(cut.data() + at, n);
      at += n;
    }
    EXPECT_EQ(cut, whole) << "first piece " << pieces[0];
  }
}

}  // namespace
}  // namespace mpq
