// The packet-counting Cubic sender: slow start (with hybrid slow start as the exit rule),
// one window cut per loss episode (recovery lasts until a packet sent after the cut is
// acknowledged), Cubic growth in congestion avoidance, and a collapse to the minimum
// window on a retransmission time-out. Windows are kept in packets of 1460 bytes; the
// outer gain scales what the handler sees.
#include "quic/congestion/cubic_sender.h"

#include <algorithm>

#include "quic/congestion/debug_format.h"

namespace quic::congestion {

namespace {
// A sender with no more than this much window left still counts as window-limited.
constexpr ByteCount kMaxBurstBytes = 3 * kMaxDatagramSize;
}

// The threshold starts at the maximum window, so slow start lasts until a loss, a time-out or the
// hybrid exit lowers it. The pacer's callback holds `this`, so the object must stay at its
// address, and the qualified call bypasses any override of BandwidthEstimate.
CubicSender::CubicSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats, bool reno,
                         PacketNumber initial_window, PacketNumber max_window, double outer_gain)
    : rttStats_(std::move(rtt_stats)),
      cubic_(clock),
      reno_(reno),
      congestionWindow_(initial_window),
      slowstartThreshold_(max_window),
      maxTCPCongestionWindow_(max_window),
      initialCongestionWindow_(initial_window),
      initialMaxCongestionWindow_(max_window),
      outerGain_(OuterGain(outer_gain)),
      pacer_([this] { return CubicSender::BandwidthEstimate(); }, outerGain_) {}

std::shared_ptr<CubicSender> NewCubicSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats,
                                            bool reno, PacketNumber initial_window,
                                            PacketNumber max_window, double outer_gain) {
  return std::make_shared<CubicSender>(clock, std::move(rtt_stats), reno, initial_window,
                                       max_window, outer_gain);
}

// The gain is in 1/1024 units: gain 1024 and 32 packets give 46720 bytes. The product is formed in
// 128 bits and clamped, so a large window or gain saturates instead of wrapping.
ByteCount CubicSender::GetCongestionWindow() const {
  unsigned __int128 w =
      static_cast<unsigned __int128>(outerGain_) * congestionWindow_ * kDefaultTCPMSS >> 10;
  return w > UINT64_MAX ? UINT64_MAX : static_cast<ByteCount>(w);
}

// A gain above 1024 ends slow start early: at 2048 with a threshold of 100 packets, it ends once
// the window reaches 50.
bool CubicSender::InSlowStart() const {
  // The gain-scaled window against the unscaled threshold, as peers' senders compare them.
  return GetCongestionWindow() < SaturatingMul(slowstartThreshold_, kDefaultTCPMSS);
}

// After a cutback at packet 20, recovery holds while the largest acknowledged number is 1 to 20,
// and 21 ends it. Zero means nothing has been acknowledged yet, which does not count as recovery.
bool CubicSender::InRecovery() const {
  return largestAckedPacketNumber_ != 0 && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

float CubicSender::RenoBeta() const { return RenoBetaFor(numConnections_); }

void CubicSender::SetNumEmulatedConnections(int n) {
  // At least one connection, since the beta formula divides by this count. Cubic keeps its own
  // copy, and the two must stay equal.
  numConnections_ = std::max(1, n);
  cubic_.SetNumConnections(numConnections_);
}

Bandwidth CubicSender::BandwidthEstimate() const {
  base::Duration srtt = rttStats_->SmoothedRTT();
  // Without an RTT sample there is nothing to divide by, so the estimate is 0. Otherwise it is the
  // gain-scaled window per smoothed RTT: 46720 bytes over 50 ms is about 7.5 Mbit/s.
  if (srtt <= base::Duration()) return 0;
  return BandwidthFromDelta(GetCongestionWindow(), srtt);
}

base::Duration CubicSender::SmoothedRTT() const { return rttStats_->SmoothedRTT(); }

base::Duration CubicSender::RetransmissionDelay() const {
  return RetransmissionDelayOf(*rttStats_);
}

bool CubicSender::HasPacingBudget(base::Time now) const {
  return pacer_.Budget(now) >= kMaxDatagramSize;
}

base::Time CubicSender::TimeUntilSend(ByteCount) const { return pacer_.TimeUntilSend(); }

bool CubicSender::OnPacketSent(base::Time, ByteCount, PacketNumber pn, ByteCount bytes,
                               bool is_retransmittable) {
  if (!is_retransmittable) return false;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
  return true;
}

// Leaving slow start here keeps the window and only lowers the threshold to it. The delay test
// receives the window in packets with the gain applied: 32 packets at gain 2048 are passed as 64.
void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart()) return;
  ByteCount scaled = static_cast<ByteCount>(
      static_cast<unsigned __int128>(outerGain_) * congestionWindow_ / 1024 > UINT64_MAX
          ? UINT64_MAX
          : static_cast<unsigned __int128>(outerGain_) * congestionWindow_ / 1024);
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(), scaled)) {
    slowstartThreshold_ = congestionWindow_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount bytes_in_flight) {
  // Updated before the recovery test, so the ACK that passes the cutback ends recovery and can
  // grow the window in the same call. The maximum keeps a late ACK for an older packet from moving
  // it back.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, pn);
  if (InRecovery()) {
    prr_.OnPacketAcked(acked_bytes);
    return;
  }
  OnAckOutsideRecovery(acked_bytes);
  MaybeIncreaseCwnd(bytes_in_flight);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(pn);
}

// In slow start, using more than half the window is enough, because the window may double within a
// round trip. With a 46720-byte window, that means more than 23360 bytes in flight.
bool CubicSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  ByteCount cwnd = GetCongestionWindow();
  if (bytes_in_flight >= cwnd) return true;
  ByteCount available = cwnd - bytes_in_flight;
  bool slow_start_limited = InSlowStart() && bytes_in_flight > cwnd / 2;
  return slow_start_limited || available <= kMaxBurstBytes;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount bytes_in_flight) {
  if (!IsCwndLimited(bytes_in_flight)) {
    // An underused window must not grow, as the path has not been tested at that size. The hook
    // lets Cubic note when the quiet time began and later shift its epoch by it.
    OnNotCwndLimited();
    return;
  }
  if (congestionWindow_ >= maxTCPCongestionWindow_) return;
  if (InSlowStart()) {
    // One packet per acknowledged packet doubles the window each round trip.
    congestionWindow_++;
    return;
  }
  congestionWindow_ = CongestionAvoidanceWindow(bytes_in_flight);
}

PacketNumber CubicSender::CongestionAvoidanceWindow(ByteCount) {
  if (reno_) {
    congestionWindowCount_++;
    PacketNumber w = congestionWindow_;
    // Reno adds a packet after window / connections ACKs: with 30 packets and 2 connections, the
    // 15th ACK gives 31, so about two packets per round trip.
    if (congestionWindowCount_ * static_cast<uint64_t>(numConnections_) >= w) {
      w++;
      congestionWindowCount_ = 0;
    }
    return w;
  }
  return std::min(maxTCPCongestionWindow_,
                  cubic_.CongestionWindowAfterAck(congestionWindow_, rttStats_->MinRTT()));
}

// Call this once per loss episode: the Cubic branch also records the window as the last maximum
// and restarts the epoch, so a second call would cut again and distort the curve.
PacketNumber CubicSender::WindowAfterLoss() {
  if (reno_) {
    return static_cast<PacketNumber>(static_cast<float>(congestionWindow_) * RenoBeta());
  }
  return cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
}

void CubicSender::OnPacketLost(PacketNumber pn, ByteCount, ByteCount bytes_in_flight) {
  if (pn <= largestSentAtLastCutback_) return;  // same loss episode
  // Read before the window and threshold change, because the slow start test depends on both.
  lastCutbackExitedSlowstart_ = InSlowStart();
  prr_.OnPacketLost(bytes_in_flight);
  // The floor matters for tiny windows: 2 * 0.85 truncates to 1 and is raised back to 2.
  congestionWindow_ = std::max(WindowAfterLoss(), minCongestionWindow_);
  slowstartThreshold_ = congestionWindow_;
  // Everything sent so far belongs to this episode. If packet 12 is lost after 20 was sent, a
  // later loss of 15 changes nothing, while a loss of 21 cuts again.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  congestionWindowCount_ = 0;
}

void CubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Cleared even when nothing was retransmitted, so recovery ends and the next loss counts as a
  // new episode.
  largestSentAtLastCutback_ = 0;
  if (!packets_retransmitted) return;
  hybridSlowStart_.Restart();
  ResetGrowthState();
  // Must come before the collapse: a window of 40 gives a threshold of 20 and then a window of 2.
  // In the other order the threshold would be 1.
  slowstartThreshold_ = congestionWindow_ / 2;
  congestionWindow_ = minCongestionWindow_;
}

// Unlike a time-out, this returns to the initial window and threshold. Zeroed packet numbers end
// recovery and let the first loss afterwards cut the window. The emulated connection count and the
// gain are kept.
void CubicSender::OnConnectionMigration() {
  hybridSlowStart_.Restart();
  prr_ = PrrSender{};
  largestSentPacketNumber_ = 0;
  largestAckedPacketNumber_ = 0;
  largestSentAtLastCutback_ = 0;
  lastCutbackExitedSlowstart_ = false;
  ResetGrowthState();
  congestionWindowCount_ = 0;
  congestionWindow_ = initialCongestionWindow_;
  slowstartThreshold_ = initialMaxCongestionWindow_;
  maxTCPCongestionWindow_ = initialMaxCongestionWindow_;
}

// The threshold and window are printed in packets without the gain, which appears in 1/1024 units,
// while the bandwidth includes it.
std::string CubicSender::InfoText(const char* name, const char* gain_label) const {
  return std::string(name) + ":(bw:" + FormatMbps(BandwidthEstimate()) +
         "Mbps,srtt:" + FormatDuration(SmoothedRTT()) +
         ",ssthresh:" + std::to_string(slowstartThreshold_) +
         ",cwnd:" + std::to_string(congestionWindow_) +
         ",inSlowStart:" + FormatBool(InSlowStart()) + ",inRecovery:" + FormatBool(InRecovery()) +
         "," + gain_label + ":" + std::to_string(outerGain_) + ")";
}

std::string CubicSender::GetCongestionInfo() const { return InfoText("cubic", "outGain"); }

}  // namespace quic::congestion
