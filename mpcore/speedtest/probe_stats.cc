/*
 * Turns probe round-trip times into loss, average, deviation, jitter and median figures.
 * UpdateMetricStats folds one sample at a time into totals that the caller keeps, while the window
 * calculations hold no state and walk the whole window on each call. The running totals,
 * CalcAvgRTT and CalcSdevRTT include the RTT recorded for a lost probe; CalcPhyMetricParams leaves
 * lost samples out of everything but the loss rate. Both smoothed figures go through SmoothRTT,
 * which needs values already seeded by a first sample.
 */
#include "mpcore/speedtest/probe_stats.h"

#include <cmath>
#include <vector>

#include "quic/value_codec.h"

namespace corvane::speedtest {

using base::Duration;

Duration AbsDuration(Duration d) { return d < Duration() ? -d : d; }

// Both results come from the old srtt, so neither reference is written until both are computed.
// With srtt 100 ms, mdev 50 ms and rtt 120 ms, mdev becomes 37.5 + 5 = 42.5 ms and srtt 87.5 + 15
// = 102.5 ms.
void SmoothRTT(Duration rtt, Duration& srtt, Duration& mdev) {
  // The difference is taken in nanoseconds before the cut to whole microseconds.
  const float diff_us = static_cast<float>(AbsDuration(srtt - rtt).Nanos() / 1000);
  // A float holds each whole microsecond exactly only up to 2^24, about 16.8 s; longer times may
  // be rounded.
  const float srtt_us = static_cast<float>(srtt.Nanos() / 1000);
  const float rtt_us = static_cast<float>(rtt.Nanos() / 1000);
  const float mdev_us = static_cast<float>(mdev.Nanos() / 1000);
  const float new_mdev = 0.75f * mdev_us + 0.25f * diff_us;
  const float new_srtt = 0.875f * srtt_us + 0.125f * rtt_us;
  mdev = Duration::Microseconds(static_cast<int64_t>(new_mdev));
  srtt = Duration::Microseconds(static_cast<int64_t>(new_srtt));
}

void UpdateMetricStats(MsgTotalStats& t, Duration rtt, Duration detect_timeout, bool lost) {
  MsgSummaryStats& s = t.Summary;
  ++s.Tx;
  if (!lost && rtt < detect_timeout) ++s.Rx;
  if (s.MinRTT.IsZero() || rtt < s.MinRTT) s.MinRTT = rtt;
  if (s.MaxRTT.IsZero() || rtt > s.MaxRTT) s.MaxRTT = rtt;
  t.TotalRTT += rtt;
  // Zero stands for "no sample yet": the first RTT seeds the smoothing uncut, at nanosecond
  // precision.
  if (s.SRTT.IsZero()) {
    s.SRTT = rtt;
    s.MdevRTT = rtt / 2;
  } else {
    SmoothRTT(rtt, s.SRTT, s.MdevRTT);
  }
  // Tx has 32 bits and can wrap to 0. The guard then keeps the previous rate and average, and
  // avoids a division by zero or an unsigned wrap in Tx - Rx.
  if (s.Tx != 0 && s.Rx <= s.Tx) {
    s.LossRate = static_cast<double>(s.Tx - s.Rx) / static_cast<double>(s.Tx);
    s.AvgRTT = Duration::Nanoseconds(
        static_cast<int64_t>(static_cast<double>(t.TotalRTT.Nanos()) / static_cast<double>(s.Tx)));
  }
  if (!t.MedianHeap) t.MedianHeap = std::make_shared<Median>();
  t.MedianHeap->Add(rtt);
  s.MedianRTT = t.MedianHeap->Get();
}

void ClearTotalStats(MsgTotalStats& s) {
  s.Summary = MsgSummaryStats();
  s.TotalRTT = Duration();
  // A new object rather than an emptied one, so a copy of the totals that shares the old median
  // keeps its samples.
  s.MedianHeap = std::make_shared<Median>();
}

namespace {

// Sums in double: a window of long RTTs overflows int64 in no realistic case, but squares do.
double WindowSumNanos(const RecordWindow& w) {
  double sum = 0;
  for (const MsgRecordStats& r : w) sum += static_cast<double>(r.RTT.Nanos());
  return sum;
}

}  // namespace

Duration CalcAvgRTT(const RecordWindow& w) {
  if (w.empty()) return Duration();
  int64_t sum = 0;
  bool overflow = false;
  // After an overflow sum holds a wrapped value, so it is discarded and the window is added up
  // again in double.
  for (const MsgRecordStats& r : w) overflow |= __builtin_add_overflow(sum, r.RTT.Nanos(), &sum);
  double total = overflow ? WindowSumNanos(w) : static_cast<double>(sum);
  return Duration::Nanoseconds(static_cast<int64_t>(total / static_cast<double>(w.size())));
}

MeanSdev CalcSdevRTT(const RecordWindow& w) {
  if (w.empty()) return {};
  const Duration mean = CalcAvgRTT(w);
  double sq = 0;
  for (const MsgRecordStats& r : w) {
    double d = static_cast<double>(r.RTT.Nanos()) - static_cast<double>(mean.Nanos());
    // Double is needed here: RTTs of 3 s and 9 s each give 9e18, and their sum of 1.8e19 is beyond
    // int64.
    sq += d * d;
  }
  double sdev = std::sqrt(sq / static_cast<double>(w.size()));
  return {mean, Duration::Nanoseconds(static_cast<int64_t>(sdev))};
}

double CalcLossRate(const RecordWindow& w, Duration detect_timeout) {
  if (w.empty()) return 0;
  size_t received = 0;
  for (const MsgRecordStats& r : w) received += EntryLost(r, detect_timeout) ? 0 : 1;
  return static_cast<double>(w.size() - received) / static_cast<double>(w.size());
}

PhyMetricParams CalcPhyMetricParams(const RecordWindow& w, Duration detect_timeout) {
  PhyMetricParams p;
  if (w.empty()) return p;
  std::vector<int64_t> received;
  double sum = 0;
  size_t lost = 0;
  Duration srtt, mdev;
  for (const MsgRecordStats& r : w) {
    if (EntryLost(r, detect_timeout)) {
      ++lost;
      continue;
    }
    received.push_back(r.RTT.Nanos());
    sum += static_cast<double>(r.RTT.Nanos());
    // The seed is keyed on mdev, not on srtt as in UpdateMetricStats, so a deviation that was cut
    // to zero makes the next received sample start both values afresh.
    if (mdev.IsZero()) {
      srtt = r.RTT;
      mdev = r.RTT / 2;
    } else {
      SmoothRTT(r.RTT, srtt, mdev);
    }
  }
  if (!received.empty()) {
    p.AvgRTT =
        Duration::Nanoseconds(static_cast<int64_t>(sum / static_cast<double>(received.size())));
  }
  p.LossRate = static_cast<double>(lost) / static_cast<double>(w.size());
  if (received.size() >= 2) {
    double jitter = 0;
    // Neighbours are taken among received samples, across any loss between them: 100, 120 and 110
    // ms give (20 + 10) / 2 = 15 ms.
    for (size_t k = 1; k < received.size(); ++k) {
      jitter += std::fabs(static_cast<double>(received[k]) - static_cast<double>(received[k - 1]));
    }
    p.JitterRTT = Duration::Nanoseconds(
        static_cast<int64_t>(jitter / static_cast<double>(received.size() - 1)));
  }
  p.SRTT = srtt;
  p.MdevRTT = mdev;
  return p;
}

ReportSummaryStats ConvertSummaryStats(const MsgSummaryStats& s) {
  ReportSummaryStats r;
  r.Tx = s.Tx;
  r.Rx = s.Rx;
  r.LossRate = s.LossRate;
  // Integer division drops the fraction, so 339.687 ms is reported as 339.
  r.MinRTT = s.MinRTT.Nanos() / 1000000;
  r.MaxRTT = s.MaxRTT.Nanos() / 1000000;
  r.AvgRTT = s.AvgRTT.Nanos() / 1000000;
  r.Srtt = s.SRTT.Nanos() / 1000000;
  r.MdevRTT = s.MdevRTT.Nanos() / 1000000;
  r.MedianRTT = s.MedianRTT.Nanos() / 1000000;
  return r;
}

std::string Rfc3339Local(base::WallTime t) {
  namespace value = quic::value;
  const int32_t offset = value::LocalOffsetAt(t.UnixSeconds());
  value::ValueTime v = value::ValueTime::FromWall(t, value::ValueTime::Zone::kUTC);
  v = value::ValueTime::FromYear1(v.Year1Seconds(), v.Nanos(), value::ValueTime::Zone::kFixed,
                                  offset);
  std::string s = v.String();
  // The zone as RFC 3339 writes it: hours and minutes only, "Z" for no offset.
  size_t cut = s.find_last_of("+-");
  // The hyphens of the date sit at indexes 4 and 7; the bound keeps them from being taken for a
  // zone sign.
  if (cut != std::string::npos && cut > 10) s.resize(cut);
  if (offset == 0) return s + "Z";
  // The sign is printed apart, so hours and minutes come from the magnitude: -19800 s gives 5 and
  // 30, hence "-05:30".
  int32_t o = offset < 0 ? -offset : offset;
  return s + base::Sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', o / 3600, o / 60 % 60);
}

std::string WindowDataJson(const RecordWindow& w) {
  std::string out = "[";
  bool first = true;
  for (const MsgRecordStats& r : w) {
    if (!first) out += ',';
    first = false;
    out +=
        "{\"Time\":\"" + Rfc3339Local(r.Time) + "\",\"RTT\":" + std::to_string(r.RTT.Nanos()) + "}";
  }
  out += "]";
  return out;
}

}  // namespace corvane::speedtest
