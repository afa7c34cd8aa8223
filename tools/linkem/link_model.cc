/*
 * Decides what happens to each datagram offered to one direction of the link, and parses the
 * durations and windows that configure it. Offer checks outages, draws the random fates, passes
 * the datagram through the bottleneck and then works out its arrival times. The generator, the
 * queue and the loss chain carry over between calls, so the result depends on call order.
 */
#include "tools/linkem/link_model.h"

#include <cmath>
#include <cstdlib>

#include "base/parse_duration.h"

namespace linkem {

// The chain moves first, and the loss is then drawn with the new state's probability. With
// Gilbert-Elliott on, the plain loss setting has no effect.
bool LinkDirection::Lost() {
  if (!cfg_.ge.enabled) return cfg_.loss > 0 && Uniform() < cfg_.loss;
  double step = Uniform();
  if (geBad_) {
    if (step < cfg_.ge.pBadToGood) geBad_ = false;
  } else if (step < cfg_.ge.pGoodToBad) {
    geBad_ = true;
  }
  double p = geBad_ ? cfg_.ge.lossBad : cfg_.ge.lossGood;
  return p > 0 && Uniform() < p;
}

void LinkDirection::Offer(base::Time now, base::Duration sinceStart, size_t bytes,
                          std::vector<base::Time>& arrivals) {
  counters_.received++;
  counters_.receivedBytes += bytes;
  for (const Outage& o : cfg_.outages) {
    // Returning before the draws means a datagram in an outage uses no random numbers and does not
    // step the loss chain.
    if (sinceStart >= o.start && sinceStart < o.end) {
      counters_.droppedOutage++;
      return;
    }
  }
  // Draw every random decision for this datagram up front, so a drop further down does not
  // shift the sequence that later datagrams see.
  bool lost = Lost();
  bool duplicate = cfg_.dup > 0 && Uniform() < cfg_.dup;
  bool reorder = cfg_.reorder > 0 && Uniform() < cfg_.reorder;
  double jitter = cfg_.jitter.Nanos() > 0 ? Uniform() * 2 - 1 : 0;

  base::Time sent = now;
  if (cfg_.rateBps > 0) {
    while (!departures_.empty() && departures_.front() <= now) departures_.pop_front();
    // The datagram being sent is not in the queue; everything behind it is.
    if (departures_.size() > cfg_.queuePkts) {
      counters_.droppedQueue++;
      return;
    }
    base::Time start = busyUntil_ > now ? busyUntil_ : now;
    // 1250 bytes at 10000000 bit/s are 10000 bits, so 1000000 ns.
    int64_t txNs = static_cast<int64_t>(
        (static_cast<__int128>(bytes) * 8 * 1000000000) / static_cast<__int128>(cfg_.rateBps));
    busyUntil_ = start + base::Duration::Nanoseconds(txNs);
    departures_.push_back(busyUntil_);
    sent = busyUntil_;
  }
  if (lost) {
    // Lost on the wire: it still used the bottleneck.
    counters_.droppedLoss++;
    return;
  }
  int64_t jitterNs = static_cast<int64_t>(std::llround(jitter * cfg_.jitter.Nanos()));
  base::Time arrival = sent + cfg_.delay + base::Duration::Nanoseconds(jitterNs);
  // With jitter larger than the delay, the sum could fall before the end of transmission.
  if (arrival < sent) arrival = sent;
  if (reorder) {
    counters_.reordered++;
    arrival = arrival + cfg_.reorderDelay;
  } else {
    // A held-back datagram leaves lastInOrder_ alone, so later ones may arrive before it.
    if (arrival < lastInOrder_) arrival = lastInOrder_;
    lastInOrder_ = arrival;
  }
  arrivals.push_back(arrival);
  if (duplicate) {
    counters_.duplicated++;
    arrivals.push_back(arrival);
  }
}

void LatenessHistogram::Add(base::Duration late) {
  int64_t us = late.Nanos() / 1000;
  if (us < 0) us = 0;
  if (us > maxUs_) maxUs_ = us;
  int64_t b = us / 10;
  // 1234 us lands in bucket 123; from 100 ms up, everything shares the last bucket.
  buckets_[b < kBuckets - 1 ? b : kBuckets - 1]++;
  count_++;
}

int64_t LatenessHistogram::QuantileUs(double q) const {
  if (count_ == 0) return 0;
  // The rank rounds up: the 0.5 quantile of 5 samples is the third smallest. The overflow bucket
  // has no upper edge, so it reports the largest value seen.
  uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (want == 0) want = 1;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += buckets_[b];
    if (seen >= want) return b == kBuckets - 1 ? maxUs_ : (b + 1) * 10;
  }
  return maxUs_;
}

bool ParseDurationMs(const std::string& text, base::Duration& out) {
  if (text.empty()) return false;
  // A bare number counts milliseconds; anything else is Go's duration form.
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() && *end == '\0') {
    // The limit keeps the nanoseconds within int64_t: 9e12 ms is 9e18 ns, below about 9.22e18.
    if (!std::isfinite(v) || v < 0 || v > 9e12) return false;
    out = base::Duration::Nanoseconds(static_cast<int64_t>(std::llround(v * 1e6)));
    return true;
  }
  auto d = base::ParseDuration(text);
  if (!d.ok() || *d < base::Duration()) return false;
  out = *d;
  return true;
}

bool ParseOutage(const std::string& text, Outage& out) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  if (!ParseDurationMs(text.substr(0, dash), out.start) ||
      !ParseDurationMs(text.substr(dash + 1), out.end)) {
    return false;
  }
  return out.end > out.start;
}

}  // namespace linkem
