/*
 * Checks the shared pool through Alloc and Free, on both sides of the class boundaries.
 */
#include "mpcore/common/bytespool/bytes_pool.h"

#include <gtest/gtest.h>

namespace corvane::bytespool {
namespace {

TEST(BytesPoolTest, ClassesServeRequests) {
  const struct {
    size_t want, len;
  } cases[] = {{1, 512},       {100, 512},     {512, 512},     {513, 1024},
               {20480, 32768}, {65514, 65536}, {65536, 65536}, {65537, 65537}};
  for (const auto& c : cases) {
    base::Bytes b = Alloc(c.want);
    EXPECT_EQ(b.size(), c.len) << c.want;
    Free(std::move(b));
  }
}

TEST(BytesPoolTest, FreeFilesByCapacity) {
  auto& pool = DefaultPool();
  // The pool is process-wide and may already hold idle buffers, so the later check is relative to
  // this count.
  const size_t before = pool.Idle(7);
  Free(base::Bytes(300));
  for (int i = 0; i < pool.Classes(); ++i) EXPECT_LE(pool.Idle(i), pool.MaxIdle());
  Free(base::Bytes(65537));
  // 65537 bytes file under class 7, of 65536, unless it is full.
  EXPECT_EQ(pool.Idle(7), std::min(before + 1, pool.MaxIdle()));
  EXPECT_GE(Alloc(65536).size(), 65536u);
}

}  // namespace
}  // namespace corvane::bytespool
