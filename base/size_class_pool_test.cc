/*
 * Checks how buffer sizes map to classes on the way out and on the way back, that idle lists stay
 * bounded, and that threads can share a pool.
 */
#include "base/size_class_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(SizeClassPoolTest, AllocServesTheFirstClassThatFits) {
  // The largest class is 512 << 7 = 65536, so 65537 is served at its exact size.
  SizeClassPool pool(512, 8, 4);
  struct Case {
    size_t want, got;
  } cases[] = {{0, 512}, {1, 512}, {100, 512}, {512, 512}, {513, 1024}, {65514, 65536},
               {65536, 65536}, {65537, 65537}};
  for (const auto& c : cases) EXPECT_EQ(pool.Alloc(c.want).size(), c.got) << c.want;
}

TEST(SizeClassPoolTest, FreeFilesByCapacityAndDropsSmallOnes) {
  SizeClassPool pool(2048, 6, 4);
  Bytes small(1000);
  pool.Free(std::move(small));
  for (int i = 0; i < pool.Classes(); ++i) EXPECT_EQ(pool.Idle(i), 0u);

  Bytes b(5000);
  const uint8_t* mem = b.data();
  pool.Free(std::move(b));
  EXPECT_EQ(pool.Idle(1), 1u);  // the 4096 class
  // 3000 is above class 0 (2048), so class 1 serves it with the buffer just freed.
  Bytes again = pool.Alloc(3000);
  EXPECT_EQ(again.data(), mem);
  EXPECT_EQ(again.size(), 5000u);  // full length, not cut to the class

  Bytes big(70000);
  big.resize(10);  // the capacity decides, not the length
  pool.Free(std::move(big));
  EXPECT_EQ(pool.Idle(5), 1u);
  // 40000 is above class 4 (32768), so it comes from class 5 at the restored length.
  EXPECT_EQ(pool.Alloc(40000).size(), 70000u);
}

TEST(SizeClassPoolTest, IdleCountIsBounded) {
  SizeClassPool pool(512, 2, 3);
  for (int i = 0; i < 10; ++i) pool.Free(Bytes(512));
  EXPECT_EQ(pool.Idle(0), 3u);
}

TEST(SizeClassPoolTest, ConcurrentUse) {
  SizeClassPool pool(512, 8, 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 100 to 60099, so b[0] exists and all eight classes are used.
        Bytes b = pool.Alloc(static_cast<size_t>(100 + (i * 37 + t) % 60000));
        b[0] = static_cast<uint8_t>(i);
        pool.Free(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < pool.Classes(); ++i) EXPECT_LE(pool.Idle(i), 16u);
}

}  // namespace
}  // namespace base
