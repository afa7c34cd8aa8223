// Wakes each stream's reader once per run of received packets instead of once per STREAM
// frame. A reader woken per frame reads one packet's data and parks again, so the loop paid a
// futex wake per packet and the reader a wake-up per packet. Inside a batch the streams to wake
// are listed (each once, held until the flush, or woken at once when frames enough for a read
// of its own have come for it); outside one a wake goes at once. The loop flushes every few
// dozen packets, so a long backlog of received packets does not keep a reader waiting for data
// already handed to its stream. Counting per stream keeps the wakes per packet down when many
// streams share the packets: with 8 streams, a flush every 16 packets would wake each reader
// for about two frames. Loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace quic {

// Received packets handled between two flushes at most.
inline constexpr size_t kReadWakeEvery = 64;
// Wakes asked for one stream inside a batch after which it is woken at once.
inline constexpr size_t kReadWakeFrames = 16;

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
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Listed& l) { return l.stream == s; });
    if (it == pending_.end()) {
      pending_.push_back({s, 1});
      return;
    }
    if (++it->asked < kReadWakeFrames) return;
    std::shared_ptr<S> now = std::move(it->stream);
    pending_.erase(it);
    now->WakeReader();
  }

  // Wakes every listed reader, in the order first listed, and lets the streams go.
  void Flush() {
    for (const auto& l : pending_) l.stream->WakeReader();
    pending_.clear();
  }

  size_t Pending() const { return pending_.size(); }

 private:
  struct Listed {
    std::shared_ptr<S> stream;
    size_t asked;
  };
  bool active_ = false;
  std::vector<Listed> pending_;
};

}  // namespace quic
