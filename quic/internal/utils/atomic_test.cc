#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quic/internal/utils/atomic_bool.h"
#include "quic/internal/utils/atomic_int32.h"

namespace quic::utils {
namespace {

TEST(AtomicBoolTest, SetGet) {
  AtomicBool b;
  EXPECT_FALSE(b.Get());
  b.Set(true);
  EXPECT_TRUE(b.Get());
  b.Set(false);
  EXPECT_FALSE(b.Get());
  AtomicBool t(true);
  EXPECT_TRUE(t.Get());
}

TEST(AtomicInt32Test, SetGet) {
  AtomicInt32 v;
  EXPECT_EQ(v.Get(), 0);
  for (int32_t x : {100, 60, 30, -2, 0, INT32_MIN, INT32_MAX}) {
    v.Set(x);
    EXPECT_EQ(v.Get(), x);
  }
}

// Run under ThreadSanitizer: concurrent writers and readers must not race, and a reader only
// ever sees values some writer stored.
TEST(AtomicTest, ConcurrentWritersAndReaders) {
  AtomicBool flag;
  AtomicInt32 score(100);
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        flag.Set((i + w) % 2 == 0);
        score.Set(i % 2 == 0 ? 60 : 30);
      }
    });
  }
  bool bad = false;
  for (int r = 0; r < 2; ++r) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int32_t s = score.Get();
        if (s != 100 && s != 60 && s != 30) bad = true;
        (void)flag.Get();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace quic::utils
