// Holds the timestamped messages of one flow until their release time and lets them go in
// message-number order, one per timer event: the head leaves when the armed time comes, and
// each next head at its own release time, or at once when that has passed. Only a message that
// is both the new lowest-numbered one and due earlier than the armed time brings the timer
// forward. The session's event loop owns the timer: it asks Deadline() and calls OnTimer(now).
//
// An empty queue is marked as such, apart from any message number, so a message numbered
// 2^31 - 1 or above still arms the timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/time.h"
#include "quic/internal/wire/datagram_flow_frame.h"

namespace quic {

inline constexpr size_t kTimingQueueMaxItems = 25000;

class TimingQueue {
 public:
  struct Item {
    wire::DatagramFlowFrame Frame;
    base::Time Timestamp;  // release time
  };

  // False when the queue holds its maximum already: the item is dropped.
  bool Enqueue(Item item);
  // The lowest-numbered item; re-arms the timer for the next head, if any.
  std::optional<Item> Dequeue();
  // When the timer fires next; none when it is not armed (a zero time means at once).
  std::optional<base::Time> Deadline() const;
  // Fires the timer as often as it falls due by `now`, handing each released frame to `out`
  // (called with the queue's lock held: it must not call back into the queue).
  template <typename Out>
  size_t OnTimer(base::Time now, Out&& out) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    while (armed_ && !now.Before(timestamp_)) {
      std::optional<Item> it = DequeueLocked();
      if (!it) break;
      out(std::move(it->Frame));
      ++n;
    }
    return n;
  }
  size_t Len() const;
  // Takes every item out, in no order (for a flow that ends).
  std::vector<Item> Drain();

 private:
  std::optional<Item> DequeueLocked();

  mutable std::mutex mu_;
  std::vector<Item> heap_;  // min-heap by frame sequence number, unsigned
  bool empty_ = true;
  uint32_t nextSeqNum_ = 0;  // lowest queued number while not empty_
  bool armed_ = false;
  base::Time timestamp_;  // the armed release time
};

}  // namespace quic
