/*
 * Keeps a running median by placing each new sample in one of two heaps and moving a single top
 * element across when needed, so the middle values stay at the tops. Adding picks the side by the
 * parity of the samples held, reading looks just at the tops, and thinning rebuilds both heaps
 * from a sorted copy.
 */
#include "mpcore/speedtest/median.h"

#include <algorithm>
#include <functional>

#include "base/format.h"

namespace corvane::speedtest {

namespace {

void MedianPushMax(std::vector<int64_t>& h, int64_t v) {
  h.push_back(v);
  std::push_heap(h.begin(), h.end());
}
void MedianPushMin(std::vector<int64_t>& h, int64_t v) {
  h.push_back(v);
  std::push_heap(h.begin(), h.end(), std::greater<>());
}
int64_t MedianPopMax(std::vector<int64_t>& h) {
  std::pop_heap(h.begin(), h.end());
  int64_t v = h.back();
  h.pop_back();
  return v;
}
int64_t MedianPopMin(std::vector<int64_t>& h) {
  std::pop_heap(h.begin(), h.end(), std::greater<>());
  int64_t v = h.back();
  h.pop_back();
  return v;
}

}  // namespace

void Median::Add(base::Duration d) {
  const int64_t v = d.Nanos();
  // The parity of the samples held, which equals that of the samples added below the cap.
  if (Held() % 2 == 0) {
    // The lower heap has to grow here. With 1 below and 2 above, adding 5 moves 2 down and puts 5
    // above, so the median becomes 2.
    if (!min_heap_.empty() && min_heap_.front() < v) {
      MedianPushMax(max_heap_, MedianPopMin(min_heap_));
      MedianPushMin(min_heap_, v);
    } else {
      MedianPushMax(max_heap_, v);
    }
  } else {
    // An odd number held means the lower heap has at least one value, so its top can be read.
    if (max_heap_.front() > v) {
      MedianPushMin(min_heap_, MedianPopMax(max_heap_));
      MedianPushMax(max_heap_, v);
    } else {
      MedianPushMin(min_heap_, v);
    }
  }
  ++count_;
  if (Held() >= kMaxSamples) Decimate();
}

base::Duration Median::Get() const {
  if (count_ == 0 || max_heap_.empty()) return base::Duration();
  if (Held() % 2 == 1) return base::Duration::Nanoseconds(max_heap_.front());
  // The sum of two 64-bit values can overflow, hence the wider type.
  __int128 sum = static_cast<__int128>(max_heap_.front()) + min_heap_.front();
  return base::Duration::Nanoseconds(static_cast<int64_t>(sum / 2));
}

std::string Median::DumpStats() const {
  return base::Sprintf("count %d maxHeap %d minHeap %d", count_, max_heap_.size(),
                       min_heap_.size());
}

void Median::Decimate() {
  std::vector<int64_t> all;
  all.reserve(Held());
  all.insert(all.end(), max_heap_.begin(), max_heap_.end());
  all.insert(all.end(), min_heap_.begin(), min_heap_.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> kept;
  kept.reserve(all.size() / 2 + 1);
  for (size_t i = 0; i < all.size(); i += 2) kept.push_back(all[i]);
  // An odd number kept gives the extra value to the lower heap, as Add and Get expect: 5 values
  // split into 3 and 2.
  size_t lower = (kept.size() + 1) / 2;
  max_heap_.assign(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(lower));
  min_heap_.assign(kept.begin() + static_cast<std::ptrdiff_t>(lower), kept.end());
  std::make_heap(max_heap_.begin(), max_heap_.end());
  std::make_heap(min_heap_.begin(), min_heap_.end(), std::greater<>());
}

}  // namespace corvane::speedtest
