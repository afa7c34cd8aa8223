/*
 * Decides the fate of one packet offered to a link direction: outages drop it first, then random
 * loss, then a full queue, and a survivor books its slot on the bottleneck.
 */
#include "tools/lrsim/link.h"

namespace lrsim {

bool Link::InOutage(base::Time t) const {
  for (const auto& o : cfg_.outages) {
    if (!t.Before(o.start) && t.Before(o.end)) return true;
  }
  return false;
}

std::optional<base::Time> Link::Send(base::Time now, uint64_t bytes) {
  ++counters_.offered;
  // Draw for every packet so that an outage does not shift the loss pattern after it.
  bool lost = cfg_.loss > 0 && Uniform() < cfg_.loss;
  if (InOutage(now)) {
    ++counters_.outage_drops;
    return std::nullopt;
  }
  if (lost) {
    ++counters_.random_drops;
    return std::nullopt;
  }
  if (cfg_.rate_bps == 0) return now + cfg_.one_way;
  while (!departures_.empty() && !departures_.front().After(now)) departures_.pop_front();
  // The deque also holds the packet on the wire, hence the strict comparison: with queue_pkts 3, a
  // fourth packet finds three entries and passes, a fifth finds four and drops.
  if (departures_.size() > cfg_.queue_pkts) {
    ++counters_.queue_drops;
    return std::nullopt;
  }
  unsigned __int128 ns = static_cast<unsigned __int128>(bytes) * 8 * 1000000000u / cfg_.rate_bps;
  base::Duration tx = base::Duration::Nanoseconds(static_cast<int64_t>(ns));
  base::Time start = busy_until_.After(now) ? busy_until_ : now;
  busy_until_ = start + tx;
  departures_.push_back(busy_until_);
  return busy_until_ + cfg_.one_way;
}

}  // namespace lrsim
