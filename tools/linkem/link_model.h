// One direction of an emulated link, as a function of time: a bottleneck of fixed rate behind a
// drop-tail queue, then a one-way delay with jitter. Losses (Bernoulli or Gilbert-Elliott),
// duplicates and reordering are drawn from one seeded generator in the order datagrams are
// offered, so the same seed and the same traffic give the same fate to every datagram.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"

namespace linkem {

struct Outage {
  base::Duration start;  // since the emulator started
  base::Duration end;    // exclusive
};

// Gilbert-Elliott: a two-state chain stepped once per datagram; each state loses datagrams with
// its own probability.
struct GilbertElliott {
  bool enabled = false;
  double pGoodToBad = 0, pBadToGood = 0, lossGood = 0, lossBad = 1;
};

struct DirectionConfig {
  uint64_t rateBps = 0;        // 0: no bottleneck
  size_t queuePkts = 1000;     // datagrams waiting behind the one being sent
  base::Duration delay;        // one way, after the bottleneck
  base::Duration jitter;       // uniform in [-jitter, +jitter], order kept
  double loss = 0;             // Bernoulli, when Gilbert-Elliott is off
  GilbertElliott ge;
  double reorder = 0;          // share of datagrams held back by reorderDelay, out of order
  base::Duration reorderDelay = base::Duration::Milliseconds(5);
  double dup = 0;              // share of datagrams delivered twice
  std::vector<Outage> outages;
};

struct DirectionCounters {
  uint64_t received = 0, receivedBytes = 0;
  uint64_t forwarded = 0, forwardedBytes = 0;  // counted by the relay when sent
  uint64_t droppedQueue = 0, droppedLoss = 0, droppedOutage = 0, droppedMemory = 0;
  uint64_t duplicated = 0, reordered = 0;
};

// How late the relay sent datagrams against the times the model gave them: 10 us buckets up to
// 100 ms, then one overflow bucket.
class LatenessHistogram {
 public:
  void Add(base::Duration late);
  // The q-quantile (0..1) in microseconds, as the upper edge of its bucket.
  int64_t QuantileUs(double q) const;
  int64_t MaxUs() const { return maxUs_; }
  uint64_t Count() const { return count_; }

 private:
  static constexpr int kBuckets = 10001;
  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(kBuckets);
  uint64_t count_ = 0;
  int64_t maxUs_ = 0;
};

class LinkDirection {
 public:
  LinkDirection(DirectionConfig cfg, uint64_t seed) : cfg_(std::move(cfg)), rng_(seed) {}

  // Offers a datagram of `bytes` at `now` (`sinceStart` after the emulator started). Appends
  // the times it reaches the far end to `arrivals`: none when dropped, two for a duplicate.
  void Offer(base::Time now, base::Duration sinceStart, size_t bytes,
             std::vector<base::Time>& arrivals);

  DirectionCounters& Counters() { return counters_; }
  const DirectionConfig& Config() const { return cfg_; }

 private:
  double Uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  bool Lost();

  DirectionConfig cfg_;
  std::mt19937_64 rng_;
  std::deque<base::Time> departures_;  // end of transmission of each datagram not yet gone
  base::Time busyUntil_;
  base::Time lastInOrder_;  // jitter never lets a datagram overtake the one before it
  bool geBad_ = false;
  DirectionCounters counters_;
};

// "5s-8s", "500ms-1.5s": a window since start; false when the text is not one.
bool ParseOutage(const std::string& text, Outage& out);
// "12", "1.5s", "250ms", "100us": a duration; bare numbers are milliseconds.
bool ParseDurationMs(const std::string& text, base::Duration& out);

}  // namespace linkem
