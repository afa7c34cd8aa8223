// Round-trip-time estimates of one path: minimum, smoothed, deviation and jitter, a
// histogram, and a windowed set that restarts every sample interval so that paths can be
// compared on recent behaviour. Also carries the loss-timing settings of the path.
//
// Written by the task that processes the path's ACKs and ping replies, one sample at a time.
// Every field is a relaxed atomic so that statistics tasks on other threads read each field
// whole; a reader may see fields of different updates (no snapshot is offered).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace quic::congestion {

// Number of histogram buckets of RTTRanges.
inline constexpr int kRTTRangeCount = 8;
using RTTRanges = std::array<uint64_t, kRTTRangeCount>;

class RTTStats {
 public:
  RTTStats();
  RTTStats(const RTTStats&) = delete;
  RTTStats& operator=(const RTTStats&) = delete;

  // Adds one raw sample with the peer's ack delay, taken at `now`. Non-positive and
  // infinite samples are ignored (with a debug line).
  void UpdateRTT(base::Duration send_delta, base::Duration ack_delay, base::Time now);
  // Forgets the estimates; keeps jitter, histogram, interval and loss-timing settings.
  void OnConnectionMigration();
  void UpdateSessionRTT(base::Duration srtt) { Store(smoothed_rtt_, srtt); }
  void SetLatestRecordRTT(base::Duration d) { Store(latest_record_rtt_, d); }
  void SetLatestRTTSampleInterval(base::Duration d) { Store(latest_sample_interval_, d); }
  void SetMaxDelayUntilFailed(base::Duration d) { Store(max_delay_until_failed_, d); }
  void SetMinDelayUntilLost(base::Duration d) { Store(min_delay_until_lost_, d); }
  void SetTimeReorderingFraction(double f) {
    time_reordering_fraction_.store(f, std::memory_order_relaxed);
  }
  // Written by BBR each time it adopts a minimum RTT.
  void SetCongestionMinRTT(base::Duration d) { Store(congestion_min_rtt_, d); }
  // Increments the histogram bucket of a sample.
  void StatRTTRanges(base::Duration sample);

  base::Duration MinRTT() const { return Load(min_rtt_); }
  base::Duration LatestRTT() const { return Load(latest_rtt_); }
  base::Duration SmoothedRTT() const { return Load(smoothed_rtt_); }
  base::Duration MeanDeviation() const { return Load(mean_deviation_); }
  base::Duration Jitter() const { return Load(jitter_); }
  base::Duration LatestSmoothedRTT() const { return Load(window_rtt_); }
  base::Time LatestSmoothedRTTStart() const {
    return base::Time::FromNanos(window_start_.load(std::memory_order_relaxed));
  }
  base::Duration LatestSampleRTT() const { return Load(latest_sample_rtt_); }
  base::Duration LatestMeanDeviation() const { return Load(latest_mean_deviation_); }
  base::Duration LatestJitter() const { return Load(latest_jitter_); }
  base::Duration LatestSampleInterval() const { return Load(latest_sample_interval_); }
  uint64_t LatestSampleCount() const {
    return latest_sample_count_.load(std::memory_order_relaxed);
  }
  base::Duration LatestRecordRTT() const { return Load(latest_record_rtt_); }
  base::Duration CongestionMinRTT() const { return Load(congestion_min_rtt_); }
  base::Duration MaxDelayUntilFailed() const { return Load(max_delay_until_failed_); }
  base::Duration MinDelayUntilLost() const { return Load(min_delay_until_lost_); }
  double TimeReorderingFraction() const {
    return time_reordering_fraction_.load(std::memory_order_relaxed);
  }
  RTTRanges GetRTTRanges() const;

  // Receives the debug line of an ignored sample instead of the process logger.
  void SetDebugLog(std::function<void(std::string_view)> log) { debug_log_ = std::move(log); }

  // Bucket index of a sample (upper bounds inclusive).
  static int RTTRangeIndex(base::Duration sample);

 private:
  using Field = std::atomic<int64_t>;
  static base::Duration Load(const Field& f) {
    return base::Duration::Nanoseconds(f.load(std::memory_order_relaxed));
  }
  static void Store(Field& f, base::Duration d) { f.store(d.Nanos(), std::memory_order_relaxed); }
  void UpdateWindow(base::Duration s, base::Time now);

  Field min_rtt_{0};
  Field latest_rtt_{0};
  Field smoothed_rtt_{0};
  Field mean_deviation_{0};
  Field jitter_{0};
  std::array<std::atomic<uint64_t>, kRTTRangeCount> rtt_ranges_{};
  Field latest_record_rtt_;
  Field window_rtt_{0};
  Field window_start_;  // base::Time nanos; the zero time when unset
  Field latest_sample_rtt_{0};
  Field latest_jitter_{0};
  Field latest_mean_deviation_{0};
  Field latest_sample_interval_{0};
  std::atomic<uint64_t> latest_sample_count_{0};
  Field congestion_min_rtt_;
  Field max_delay_until_failed_{0};
  Field min_delay_until_lost_{0};
  std::atomic<double> time_reordering_fraction_{0};
  std::function<void(std::string_view)> debug_log_;
};

// The float32 microsecond arithmetic of the smoothing: a duration as float32 microseconds,
// and a float32 microsecond result back to a whole-microsecond duration.
float MicrosF32(base::Duration d);
base::Duration FromMicrosF32(float us);

}  // namespace quic::congestion
