// One direction of a simulated path: a bottleneck of fixed rate with a drop-tail queue, a
// fixed one-way delay, random loss from a seeded generator and optional outages.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "base/time.h"

namespace lrsim {

struct Outage {
  base::Time start;
  base::Time end;  // exclusive
};

struct LinkConfig {
  uint64_t rate_bps = 0;  // 0: no bottleneck
  base::Duration one_way;
  size_t queue_pkts = 0;  // packets waiting behind the one on the wire
  double loss = 0;        // probability per packet, 0..1
  std::vector<Outage> outages;
};

struct LinkCounters {
  uint64_t offered = 0;
  uint64_t queue_drops = 0;
  uint64_t random_drops = 0;
  uint64_t outage_drops = 0;
};

class Link {
 public:
  Link(LinkConfig cfg, uint64_t seed) : cfg_(std::move(cfg)), rng_(seed) {}

  // Offers `bytes` at `now`; the arrival time at the far end, or none when dropped.
  std::optional<base::Time> Send(base::Time now, uint64_t bytes);

  const LinkCounters& Counters() const { return counters_; }
  const LinkConfig& Config() const { return cfg_; }

 private:
  bool InOutage(base::Time t) const;
  // Uniform in [0, 1) from the generator's raw output, the same on every platform.
  double Uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  LinkConfig cfg_;
  std::mt19937_64 rng_;
  std::deque<base::Time> departures_;  // end of transmission of each packet not yet gone
  base::Time busy_until_;
  LinkCounters counters_;
};

}  // namespace lrsim
