// Streaming median over two heaps: the lower half of the samples in a max-heap, the upper
// half in a min-heap, the max-heap holding as many or one more.
//
// Memory is bounded: once kMaxSamples are held, every second sample of the sorted set is
// dropped, which keeps the median of the rest close to that of all samples. Below the cap the
// result is exact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace corvane::speedtest {

class Median {
 public:
  static constexpr size_t kMaxSamples = size_t{1} << 16;

  void Add(base::Duration v);
  // 0 before the first sample; for an even number held, the two middle values halved
  // (rounding toward zero).
  base::Duration Get() const;
  // "count %d maxHeap %d minHeap %d": samples added, then the size of each heap.
  std::string DumpStats() const;

  int64_t Count() const { return count_; }
  size_t Held() const { return max_heap_.size() + min_heap_.size(); }

 private:
  void Decimate();

  std::vector<int64_t> max_heap_;  // largest first
  std::vector<int64_t> min_heap_;  // smallest first
  int64_t count_ = 0;
};

}  // namespace corvane::speedtest
