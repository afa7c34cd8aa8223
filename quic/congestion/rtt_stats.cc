/*
 * Turns raw RTT samples into lifetime estimates and a second, windowed set. UpdateRTT filters a
 * sample, updates the minimum, corrects for ack delay, and then feeds the histogram, the smoothed
 * values and the jitter before handing the corrected sample to UpdateWindow. Zero stands for "no
 * value yet" throughout, which is how a first sample, or the first after a migration, is
 * recognised.
 */
#include "quic/congestion/rtt_stats.h"

#include <cmath>
#include <limits>

#include "base/log.h"

namespace quic::congestion {

namespace {
// Placeholder for the record and congestion minimum until the first sample replaces both.
constexpr base::Duration kSeedRTT = base::Duration::Seconds(60);

base::Duration Abs(base::Duration d) { return d < base::Duration() ? -d : d; }

// 0.25 x |prev - s| + 0.75 x dev, in float32 microseconds.
base::Duration SmoothDeviation(base::Duration dev, base::Duration prev, base::Duration s) {
  // Example: deviation 50 ms, previous RTT 100 ms, sample 60 ms gives 0.25 x 40 + 0.75 x 50 = 47.5
  // ms.
  float r = 0.25f * MicrosF32(Abs(prev - s)) + 0.75f * MicrosF32(dev);
  return FromMicrosF32(r);
}

// 0.125 x s + 0.875 x prev, in float32 microseconds.
base::Duration SmoothRTT(base::Duration prev, base::Duration s) {
  float r = 0.125f * MicrosF32(s) + 0.875f * MicrosF32(prev);
  return FromMicrosF32(r);
}

// Moves the jitter 1/16 of the way toward the latest change: from 0, samples of 100 ms and then
// 116 ms give 1 ms.
base::Duration StepJitter(base::Duration jitter, base::Duration prev, base::Duration s) {
  return jitter + (Abs(s - prev) - jitter) / 16;
}
}  // namespace

// The integer division drops the part below a microsecond before the conversion to float.
float MicrosF32(base::Duration d) { return static_cast<float>(d.Nanos() / 1000); }

base::Duration FromMicrosF32(float us) {
  // Beyond about 2^53 ns the product no longer fits; such values never come from real RTTs.
  constexpr float kMaxMicros = 9.2e15f;
  // Written as a negated comparison so that NaN also lands here and never reaches the integer
  // cast.
  if (!(us < kMaxMicros)) return base::Duration::Max();
  if (!(us > -kMaxMicros)) return base::Duration::Min();
  return base::Duration::Microseconds(static_cast<int64_t>(std::trunc(us)));
}

RTTStats::RTTStats()
    : latest_record_rtt_(kSeedRTT.Nanos()),
      window_start_(base::Time().Nanos()),
      congestion_min_rtt_(kSeedRTT.Nanos()) {}

int RTTStats::RTTRangeIndex(base::Duration s) {
  static constexpr int64_t kUpperMillis[kRTTRangeCount - 1] = {50, 100, 200, 300, 500, 1000, 2000};
  for (int i = 0; i < kRTTRangeCount - 1; i++) {
    if (s <= base::Duration::Milliseconds(kUpperMillis[i])) return i;
  }
  return kRTTRangeCount - 1;
}

void RTTStats::StatRTTRanges(base::Duration sample) {
  rtt_ranges_[RTTRangeIndex(sample)].fetch_add(1, std::memory_order_relaxed);
}

RTTRanges RTTStats::GetRTTRanges() const {
  RTTRanges r{};
  for (int i = 0; i < kRTTRangeCount; i++) r[i] = rtt_ranges_[i].load(std::memory_order_relaxed);
  return r;
}

void RTTStats::UpdateRTT(base::Duration send_delta, base::Duration ack_delay, base::Time now) {
  if (send_delta == base::Duration::Max() || send_delta <= base::Duration()) {
    if (debug_log_) {
      debug_log_(
          "Ignoring measured sendDelta, because it's is either infinite, zero, or negative: " +
          std::to_string(send_delta.Nanos() / 1000));
    } else {
      LOG_DEBUG(
          "Ignoring measured sendDelta, because it's is either infinite, zero, or negative: %d",
          send_delta.Nanos() / 1000);
    }
    return;
  }
  // The minimum uses the raw sample, before any ack delay is taken off, and is updated first so
  // that the difference below cannot be negative.
  base::Duration min_rtt = MinRTT();
  if (min_rtt.IsZero() || send_delta < min_rtt) {
    min_rtt = send_delta;
    Store(min_rtt_, min_rtt);
  }
  base::Duration s = send_delta;
  // The peer's delay is taken off only if the result stays at or above the minimum. With a minimum
  // of 50 ms and a sample of 70 ms, a delay of 15 ms gives 55 ms, but a delay of 30 ms is ignored.
  if (s - min_rtt >= ack_delay) s = s - ack_delay;
  StatRTTRanges(s);

  base::Duration srtt = SmoothedRTT();
  if (srtt.IsZero()) {
    Store(smoothed_rtt_, s);
    Store(mean_deviation_, s / 2);
  } else {
    Store(mean_deviation_, SmoothDeviation(MeanDeviation(), srtt, s));
    Store(smoothed_rtt_, SmoothRTT(srtt, s));
  }

  base::Duration latest = LatestRTT();
  // With no earlier sample the change counts as zero. After a migration the kept jitter therefore
  // decays by 1/16 here.
  if (latest.IsZero()) latest = s;
  Store(jitter_, StepJitter(Jitter(), latest, s));
  Store(latest_rtt_, s);

  UpdateWindow(s, now);
}

void RTTStats::UpdateWindow(base::Duration s, base::Time now) {
  // Seeds the window and then carries on, so the same sample also passes the interval check below.
  // Within an interval, a 100 ms seed stores a deviation of 50 ms and then smooths it to 37.5 ms.
  if (LatestSmoothedRTT().IsZero() || LatestRecordRTT().IsZero()) {
    Store(window_rtt_, s);
    window_start_.store(now.Nanos(), std::memory_order_relaxed);
    Store(latest_mean_deviation_, s / 2);
    Store(latest_record_rtt_, s);
    Store(congestion_min_rtt_, s);
    Store(latest_sample_rtt_, base::Duration());
    Store(latest_jitter_, base::Duration());
  }
  base::Time start = LatestSmoothedRTTStart();
  base::Duration rtt = LatestSmoothedRTT();
  // With the default interval of zero this does not hold once `now` has reached the start, so each
  // such sample closes a window.
  if (now.Before(start + LatestSampleInterval())) {
    Store(latest_mean_deviation_, SmoothDeviation(LatestMeanDeviation(), rtt, s));
    Store(window_rtt_, SmoothRTT(rtt, s));
    base::Duration prev = LatestSampleRTT();
    base::Duration jitter = LatestJitter();
    if (prev.IsZero()) {
      jitter = base::Duration();
      prev = s;
    }
    Store(latest_jitter_, StepJitter(jitter, prev, s));
    Store(latest_sample_rtt_, s);
    return;
  }
  // The interval is over: its smoothed RTT becomes the record, and this sample opens the next
  // window.
  latest_sample_count_.fetch_add(1, std::memory_order_relaxed);
  Store(latest_record_rtt_, rtt);
  Store(window_rtt_, s);
  window_start_.store(now.Nanos(), std::memory_order_relaxed);
  Store(latest_mean_deviation_, s / 2);
  Store(latest_sample_rtt_, base::Duration());
  Store(latest_jitter_, base::Duration());
}

void RTTStats::OnConnectionMigration() {
  Store(min_rtt_, base::Duration());
  Store(latest_rtt_, base::Duration());
  Store(smoothed_rtt_, base::Duration());
  Store(mean_deviation_, base::Duration());
  // A zero here makes the next sample reseed the window, which also overwrites the windowed
  // deviation left untouched by this method.
  Store(window_rtt_, base::Duration());
  window_start_.store(base::Time().Nanos(), std::memory_order_relaxed);
  Store(latest_sample_rtt_, base::Duration());
  Store(latest_jitter_, base::Duration());
  Store(latest_record_rtt_, kSeedRTT);
  Store(congestion_min_rtt_, kSeedRTT);
}

}  // namespace quic::congestion
