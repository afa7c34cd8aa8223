/*
 * Keeps the items in a heap with the lowest frame number on top, beside one armed release time,
 * all under one mutex. Enqueue can only arm the timer or bring it forward, while DequeueLocked
 * sets it afresh from the new head, so the armed time can be earlier than the head's own.
 */
#include "quic/datagram_timing_queue.h"

#include <algorithm>

namespace quic {

namespace {
// std heap functions build a max-heap: "greater" puts the lowest number on top.
bool Later(const TimingQueue::Item& a, const TimingQueue::Item& b) {
  return a.Frame.SeqNum > b.Frame.SeqNum;
}
}  // namespace

bool TimingQueue::Enqueue(Item item) {
  std::lock_guard<std::mutex> l(mu_);
  if (heap_.size() >= kTimingQueueMaxItems) return false;
  // Both values are read before the item is moved into the heap.
  const uint32_t seq = item.Frame.SeqNum;
  const base::Time release = item.Timestamp;
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end(), Later);
  if (empty_ || seq < nextSeqNum_) {
    empty_ = false;
    nextSeqNum_ = seq;
    // With 5 armed for 30, adding 4 due at 50 makes 4 the head but keeps 30, so 4 leaves at 30.
    if (!armed_ || release.Before(timestamp_)) {
      timestamp_ = release;
      armed_ = true;
    }
  }
  return true;
}

std::optional<TimingQueue::Item> TimingQueue::Dequeue() {
  std::lock_guard<std::mutex> l(mu_);
  return DequeueLocked();
}

// The caller holds mu_, which is not recursive.
std::optional<TimingQueue::Item> TimingQueue::DequeueLocked() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  Item out = std::move(heap_.back());
  heap_.pop_back();
  if (!heap_.empty()) {
    nextSeqNum_ = heap_.front().Frame.SeqNum;
    timestamp_ = heap_.front().Timestamp;
    armed_ = true;
  } else {
    empty_ = true;
    armed_ = false;
    timestamp_ = base::Time();
  }
  return out;
}

std::optional<base::Time> TimingQueue::Deadline() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!armed_) return std::nullopt;
  return timestamp_;
}

size_t TimingQueue::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return heap_.size();
}

std::vector<TimingQueue::Item> TimingQueue::Drain() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Item> out = std::move(heap_);
  heap_.clear();
  empty_ = true;
  armed_ = false;
  timestamp_ = base::Time();
  return out;
}

}  // namespace quic
