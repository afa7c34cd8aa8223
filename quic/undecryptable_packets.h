// Packets that arrive before the keys that open them: at most ten are kept until the next
// encryption level; after the handshake such a packet is dropped.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quic {

enum class UndecryptableOutcome {
  kQueued,
  kDroppedAfterHandshake,
  kDroppedFull,          // the list was full before
  kDroppedFirstOverflow  // the list was full: the 500 ms rule starts now
};

template <typename Packet>
class UndecryptablePackets {
 public:
  static constexpr size_t kMax = 10;

  // `overflowed` is whether the overflow instant is already set.
  UndecryptableOutcome Offer(Packet p, bool handshakeComplete, bool overflowed) {
    if (handshakeComplete) return UndecryptableOutcome::kDroppedAfterHandshake;
    if (list_.size() >= kMax) {
      return overflowed ? UndecryptableOutcome::kDroppedFull
                        : UndecryptableOutcome::kDroppedFirstOverflow;
    }
    list_.push_back(std::move(p));
    return UndecryptableOutcome::kQueued;
  }
  std::vector<Packet> TakeAll() { return std::exchange(list_, {}); }
  size_t Size() const { return list_.size(); }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Packet> list_;
};

}  // namespace quic
