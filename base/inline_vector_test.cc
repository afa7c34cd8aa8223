#include "base/inline_vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace base {
namespace {

using Ptr = std::shared_ptr<int>;
using Small = InlineVector<Ptr, 3>;

std::vector<int> Values(const Small& v) {
  std::vector<int> out;
  for (const Ptr& p : v) out.push_back(p ? *p : -1);
  return out;
}
std::vector<int> Values(const std::vector<Ptr>& v) {
  std::vector<int> out;
  for (const Ptr& p : v) out.push_back(p ? *p : -1);
  return out;
}

// Random edits applied to the vector and to std::vector side by side, crossing the inline
// bound both ways. Each value is held once by the pool below plus once per list holding it,
// so a list that kept a reference to a removed element shows in the use counts.
TEST(InlineVectorTest, AgreesWithStdVectorUnderRandomEdits) {
  std::mt19937 rng(7);
  std::vector<Ptr> pool;
  for (int i = 0; i < 16; ++i) pool.push_back(std::make_shared<int>(i));
  auto pick = [&] { return pool[rng() % pool.size()]; };

  Small got;
  std::vector<Ptr> want;
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 9) {
      case 0:
      case 1: {
        Ptr p = pick();
        got.push_back(p);
        want.push_back(p);
        break;
      }
      case 2:
        if (!want.empty()) {
          got.pop_back();
          want.pop_back();
        }
        break;
      case 3: {
        const size_t at = want.empty() ? 0 : rng() % (want.size() + 1);
        std::vector<Ptr> add(rng() % 4);
        for (Ptr& p : add) p = pick();
        got.insert(got.begin() + at, add.begin(), add.end());
        want.insert(want.begin() + static_cast<long>(at), add.begin(), add.end());
        break;
      }
      case 4:
        if (!want.empty()) {
          const size_t at = rng() % want.size();
          got.erase(got.begin() + at);
          want.erase(want.begin() + static_cast<long>(at));
        }
        break;
      case 5: {
        Small copy = got;
        EXPECT_EQ(Values(copy), Values(want));
        Small moved = std::move(copy);
        EXPECT_TRUE(copy.empty());
        got = std::move(moved);
        break;
      }
      case 6:
        if (rng() % 8 == 0) {
          got.clear();
          want.clear();
        }
        break;
      case 7:
        got.emplace_back(got.empty() ? pick() : got.front());
        want.push_back(got.back());
        break;
      case 8: {
        Small other{pick(), pick()};
        if (rng() % 2) other.push_back(pick()), other.push_back(pick());
        got = other;
        want.assign(other.begin(), other.end());
        break;
      }
    }
    ASSERT_EQ(Values(got), Values(want)) << "step " << step;
    ASSERT_EQ(got.size(), want.size());
    for (const Ptr& p : pool) {
      long held = 1;
      for (const Ptr& q : want) held += (q == p) ? 2 : 0;
      ASSERT_EQ(p.use_count(), held) << "step " << step;
    }
  }
}

TEST(InlineVectorTest, StaysInlineUpToItsBound) {
  Small v;
  const Ptr* inlineData = v.data();
  for (int i = 0; i < 3; ++i) v.push_back(std::make_shared<int>(i));
  EXPECT_EQ(v.data(), inlineData);
  EXPECT_EQ(v.capacity(), 3u);
  v.push_back(std::make_shared<int>(3));
  EXPECT_NE(v.data(), inlineData);
  EXPECT_EQ(Values(v), (std::vector<int>{0, 1, 2, 3}));
  // Pushing one of its own elements while spilling keeps the value.
  Small w{std::make_shared<int>(5), std::make_shared<int>(6), std::make_shared<int>(7)};
  w.push_back(w.front());
  EXPECT_EQ(Values(w), (std::vector<int>{5, 6, 7, 5}));
}

}  // namespace
}  // namespace base
