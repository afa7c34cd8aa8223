#include "base/thread_block_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace base {
namespace {

struct Record {
  long a[12] = {};
};
using Cache = ThreadBlockCache<sizeof(Record)>;

TEST(ThreadBlockCacheTest, ReusesBlocksUpToItsBound) {
  std::thread([] {
    std::vector<void*> taken;
    for (size_t i = 0; i < Cache::kMaxIdle + 10; ++i) taken.push_back(Cache::Take());
    for (void* p : taken) Cache::Give(p);
    EXPECT_EQ(Cache::Idle(), Cache::kMaxIdle);
    // The most recently given block comes back first; all come from what was given.
    void* again = Cache::Take();
    EXPECT_EQ(again, taken[Cache::kMaxIdle - 1]);
    Cache::Give(again);
  }).join();
}

TEST(ThreadBlockCacheTest, SharedPointersFreedOnAnotherThread) {
  constexpr int kCount = 300;
  std::vector<std::shared_ptr<Record>> made;
  std::thread([&] {
    for (int i = 0; i < kCount; ++i) {
      made.push_back(std::allocate_shared<Record>(ThreadBlockAllocator<Record>{}));
      made.back()->a[0] = i;
    }
  }).join();
  std::thread([&] {
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(made[i]->a[0], i);
    made.clear();
    // Freed here, so made again here from this thread's cache, every block distinct.
    std::set<Record*> seen;
    for (int i = 0; i < kCount; ++i) {
      made.push_back(std::allocate_shared<Record>(ThreadBlockAllocator<Record>{}));
      EXPECT_TRUE(seen.insert(made.back().get()).second);
    }
    made.clear();
  }).join();
}

}  // namespace
}  // namespace base
