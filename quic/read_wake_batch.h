// Wakes each stream's reader once per run of received packets instead of once per STREAM
// frame. A reader woken per frame reads one packet's data and parks again, so the loop paid a
// futex wake per packet and the reader a wake-up per packet. Inside a batch the streams to wake
// are listed (each once, held until the flush); outside one a wake goes at once. The loop
// flushes every few packets, so a long backlog of received packets does not keep a reader
// waiting for data already handed to its stream. Loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace quic {

// Received packets handled between two flushes at most.
inline constexpr size_t kReadWakeEvery = 16;

// S has WakeReader().
template <typename S>
class ReadWakeBatch {
 public:
  // Holds the wakes from construction until Flush or the end of its life.
  class Scope {
   public:
    explicit Scope(ReadWakeBatch& b) : b_(b) { b_.active_ = true; }
    ~Scope() {
      b_.Flush();
      b_.active_ = false;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ReadWakeBatch& b_;
  };

  void Wake(const std::shared_ptr<S>& s) {
    if (!active_) {
      s->WakeReader();
      return;
    }
    // One stream or a few per batch: a linear look beats any set.
    if (std::find(pending_.begin(), pending_.end(), s) == pending_.end()) pending_.push_back(s);
  }

  // Wakes every listed reader, in the order first listed, and lets the streams go.
  void Flush() {
    for (const auto& s : pending_) s->WakeReader();
    pending_.clear();
  }

  size_t Pending() const { return pending_.size(); }

 private:
  bool active_ = false;
  std::vector<std::shared_ptr<S>> pending_;
};

}  // namespace quic
