/*
 * Checks the helper-thread pattern source against the same pattern made in one call. The tests
 * take pieces until an empty one comes back, then compare the joined bytes with a reference from
 * Plain. They cover piece sizes and hook order, a piece staying unchanged until the next call, and
 * destruction with pieces left over.
 */
#include "tools/mpq-client/pattern_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "tools/mpq-client/byte_pattern.h"

namespace mpq {
namespace {

std::vector<uint8_t> Plain(uint32_t seed, size_t n) {
  std::vector<uint8_t> b(n);
  BytePattern(seed).Fill(b.data(), n);
  return b;
}

TEST(PatternAheadTest, PiecesJoinToThePatternAndTheHookSeesThemInOrder) {
  struct Case {
    uint64_t bytes;
    size_t chunk;
  };
  // With 17 bytes in pieces of 16 the pieces are 16 and 1 bytes. A chunk of 0 is raised to 1, so 5
  // bytes come as five pieces.
  const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 16}, {1000, 3},
                        {100000, 32768}, {65536, 32768}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes in pieces of " << c.chunk);
    std::vector<uint8_t> hooked, taken;
    size_t pieces = 0;
    {
      // The hook appends on the helper thread, so `hooked` may be read only after this scope ends
      // and the destructor has joined that thread.
      PatternAhead ahead(7, c.bytes, c.chunk, [&](const uint8_t* p, size_t n) {
        hooked.insert(hooked.end(), p, p + n);
      });
      for (auto piece = ahead.Next(); !piece.empty(); piece = ahead.Next()) {
        EXPECT_LE(piece.size(), std::max<size_t>(c.chunk, 1));
        taken.insert(taken.end(), piece.begin(), piece.end());
        ++pieces;
      }
      EXPECT_TRUE(ahead.Next().empty());
    }
    const std::vector<uint8_t> want = Plain(7, c.bytes);
    EXPECT_EQ(taken, want);
    EXPECT_EQ(hooked, want);
    const size_t chunk = std::max<size_t>(c.chunk, 1);
    // Division rounded up: 17 bytes give (17 + 15) / 16 = 2 pieces, and 0 bytes give 15 / 16 = 0.
    EXPECT_EQ(pieces, (c.bytes + chunk - 1) / chunk);
  }
}

// A piece stays as handed out while the helper fills the next one: the writer's buffer is not
// overwritten under a pending write.
TEST(PatternAheadTest, AHandedPieceIsNotOverwrittenBeforeTheNextCall) {
  PatternAhead ahead(11, 64 * 1024, 1024);
  const std::vector<uint8_t> want = Plain(11, 64 * 1024);
  size_t at = 0;
  for (auto piece = ahead.Next(); !piece.empty(); piece = ahead.Next()) {
    const std::vector<uint8_t> copy(piece.begin(), piece.end());
    std::this_thread::yield();  // room for the helper to run ahead
    EXPECT_EQ(std::vector<uint8_t>(piece.begin(), piece.end()), copy);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), want.begin() + static_cast<long>(at)));
    at += copy.size();
  }
  EXPECT_EQ(at, want.size());
}

TEST(PatternAheadTest, EndsWithoutTakingEveryPiece) {
  for (int taken = 0; taken < 3; ++taken) {
    PatternAhead ahead(3, uint64_t{1} << 40, 4096);  // far more than is ever taken
    for (int i = 0; i < taken; ++i) EXPECT_EQ(ahead.Next().size(), 4096u);
  }
}

}  // namespace
}  // namespace mpq
