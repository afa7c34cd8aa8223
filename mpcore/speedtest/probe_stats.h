// Probe samples and the arithmetic on them: running totals with smoothing and a median, and
// the window calculations the checkers compare with their thresholds. All durations are
// signed 64-bit nanoseconds; counters are unsigned 32-bit.
//
// A sample carries its own lost flag: checkers of different modes may run with different
// detect time-outs, so the RTT a lost probe is recorded with does not tell a loss by itself.
// An entry counts as lost when its flag is set or its RTT is at or above the time-out the
// calculation is given.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/time.h"
#include "mpcore/speedtest/median.h"

namespace corvane::speedtest {

// One probe outcome as the probe connections hand it to the checkers.
struct RTTStats {
  std::string Mode;  // acceleration mode name of the probing connection
  std::string Name;  // interface or mode name of the probing connection
  base::Duration RTT;
  bool Lost = false;
};
BASE_GO_RECORD(RTTStats, Mode, Name, RTT, Lost)

struct MsgRecordStats {
  base::WallTime Time;  // when the observer handled the sample
  base::Duration RTT;
  bool Lost = false;
};

struct MsgSummaryStats {
  uint32_t Tx = 0;
  uint32_t Rx = 0;
  double LossRate = 0;
  base::Duration MinRTT;
  base::Duration MaxRTT;
  base::Duration AvgRTT;
  base::Duration SRTT;
  base::Duration MdevRTT;
  base::Duration MedianRTT;
  bool operator==(const MsgSummaryStats&) const = default;
};
BASE_GO_RECORD(MsgSummaryStats, Tx, Rx, LossRate, MinRTT, MaxRTT, AvgRTT, SRTT, MdevRTT, MedianRTT)

struct MsgTotalStats {
  MsgSummaryStats Summary;
  base::Duration TotalRTT;
  std::shared_ptr<Median> MedianHeap = std::make_shared<Median>();
};

struct PhyMetricParams {
  double LossRate = 0;
  base::Duration AvgRTT;
  base::Duration JitterRTT;
  base::Duration SRTT;
  base::Duration MdevRTT;
  bool operator==(const PhyMetricParams&) const = default;
};
BASE_GO_RECORD(PhyMetricParams, LossRate, AvgRTT, JitterRTT, SRTT, MdevRTT)

struct ReportSummaryStats {
  uint32_t Tx = 0;
  uint32_t Rx = 0;
  double LossRate = 0;
  int64_t MinRTT = 0;
  int64_t MaxRTT = 0;
  int64_t AvgRTT = 0;
  int64_t Srtt = 0;
  int64_t MdevRTT = 0;
  int64_t MedianRTT = 0;
  bool operator==(const ReportSummaryStats&) const = default;
};
BASE_GO_RECORD(ReportSummaryStats, Tx, Rx, LossRate, MinRTT, MaxRTT, AvgRTT, Srtt, MdevRTT,
               MedianRTT)

// The samples of one window since its last evaluation or reset. Bounded: past kMaxEntries
// the oldest entry is dropped, so a window that is not evaluated (its mode off) stops
// growing; below the cap nothing changes.
class RecordWindow {
 public:
  static constexpr size_t kMaxEntries = size_t{1} << 15;

  void Push(const MsgRecordStats& r) {
    if (entries_.size() >= kMaxEntries) entries_.pop_front();
    entries_.push_back(r);
  }
  void Clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const MsgRecordStats& operator[](size_t i) const { return entries_[i]; }

 private:
  std::deque<MsgRecordStats> entries_;
};

inline bool EntryLost(const MsgRecordStats& r, base::Duration detect_timeout) {
  return r.Lost || r.RTT >= detect_timeout;
}

base::Duration AbsDuration(base::Duration d);

// One step of the running smoothing, in float32 on whole microseconds, as the probe
// statistics have always been computed: returns the new SRTT and Mdev through the references.
void SmoothRTT(base::Duration rtt, base::Duration& srtt, base::Duration& mdev);

// Running totals of one path. `lost` marks a probe that got no reply in time.
void UpdateMetricStats(MsgTotalStats& s, base::Duration rtt, base::Duration detect_timeout,
                       bool lost = false);
// Zeroes the totals with a fresh median.
void ClearTotalStats(MsgTotalStats& s);

base::Duration CalcAvgRTT(const RecordWindow& w);
struct MeanSdev {
  base::Duration Mean;
  base::Duration Sdev;
};
MeanSdev CalcSdevRTT(const RecordWindow& w);
double CalcLossRate(const RecordWindow& w, base::Duration detect_timeout);
PhyMetricParams CalcPhyMetricParams(const RecordWindow& w, base::Duration detect_timeout);

ReportSummaryStats ConvertSummaryStats(const MsgSummaryStats& s);

// RFC 3339 with up to nine fraction digits and the local zone ("Z" at offset 0).
std::string Rfc3339Local(base::WallTime t);
// A JSON array of {"Time":..., "RTT":ns} objects.
std::string WindowDataJson(const RecordWindow& w);

}  // namespace corvane::speedtest
