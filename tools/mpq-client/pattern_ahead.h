// The test pattern made ahead of the writer. A stream's blocking write returns only
// once the session has framed the buffer, so a writer that fills (and hashes) each buffer
// between two writes leaves the session without data for that long; here a helper thread fills
// the buffers ahead while the stream takes the current one. Four buffers, so a helper that
// misses its turn on a busy machine has slack; handed out in order.
// Shared by mpq-client and mpq-gateway.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tools/mpq-client/byte_pattern.h"

namespace mpq {

class PatternAhead {
 public:
  // Called on the helper thread with each filled piece, in stream order.
  using Hook = std::function<void(const uint8_t*, size_t)>;

  PatternAhead(uint32_t seed, uint64_t bytes, size_t chunk, Hook hook = {})
      : pattern_(seed), left_(bytes), hook_(std::move(hook)) {
    for (auto& b : bufs_) b.resize(std::max<size_t>(chunk, 1));
    thread_ = std::thread([this] { Produce(); });
  }
  PatternAhead(const PatternAhead&) = delete;
  PatternAhead& operator=(const PatternAhead&) = delete;

  // Stops the helper even when not every piece was taken.
  ~PatternAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The next piece of the pattern, valid until the next call; empty once all bytes were
  // handed out.
  std::span<const uint8_t> Next() {
    std::unique_lock<std::mutex> l(mu_);
    if (released_ < handed_) {
      released_ = handed_;
      cv_.notify_all();
    }
    cv_.wait(l, [this] { return filled_ > handed_ || done_; });
    if (filled_ == handed_) return {};
    const size_t slot = handed_++ % kSlots;
    return {bufs_[slot].data(), lens_[slot]};
  }

 private:
  void Produce() {
    for (uint64_t k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> l(mu_);
        // Piece k reuses the buffer of piece k - kSlots, which the writer must have given back.
        cv_.wait(l, [&] { return stop_ || k - released_ < kSlots; });
        if (stop_) return;
      }
      if (left_ == 0) break;
      const size_t slot = k % kSlots;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bufs_[slot].size()));
      pattern_.Fill(bufs_[slot].data(), n);
      if (hook_) hook_(bufs_[slot].data(), n);
      left_ -= n;
      {
        std::lock_guard<std::mutex> l(mu_);
        lens_[slot] = n;
        filled_ = k + 1;
      }
      cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  static constexpr size_t kSlots = 4;

  BytePattern pattern_;
  uint64_t left_;  // helper thread only
  Hook hook_;
  std::vector<uint8_t> bufs_[kSlots];
  size_t lens_[kSlots] = {};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t filled_ = 0;    // pieces made
  uint64_t handed_ = 0;    // pieces given to the writer
  uint64_t released_ = 0;  // pieces the writer is done with
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mpq
