// The model-based default controller: estimates the path's bottleneck bandwidth and minimum
// RTT and derives a pacing rate and a congestion window from them (STARTUP, DRAIN, PROBE_BW
// and PROBE_RTT, with a loss-recovery window alongside).
//
// Driven through OnPacketSent and OnCongestionEvent (never OnPacketAcked / OnPacketLost) by
// the path's tasks, one operation at a time. It reads the handler's bytes in flight through
// the function it is given and writes the path's RTTStats congestion minimum RTT.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "quic/congestion/bandwidth_sampler.h"
#include "quic/congestion/pacer.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"
#include "quic/congestion/windowed_filter.h"

namespace quic::congestion {

// The numbers index enterModeStats_ and appear in the debug text, so they must stay 0 to 3 without
// gaps.
enum class BbrMode : int { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum class BbrRecoveryState : int { NOT_IN_RECOVERY = 0, CONSERVATION = 1, GROWTH = 2 };

// Window sizes are in bytes. With the defaults the initial and minimum windows are equal, so the
// window cannot fall below its start unless minCwnd1MSS lowers the minimum.
struct BbrConfig {
  ByteCount initialCongestionWindow = 46720;
  // Also the recovery window's starting value. If it is set below the minimum window, the minimum
  // wins.
  ByteCount maxCongestionWindow = 2920000;
  ByteCount minCongestionWindow = 46720;
  // True keeps about 0.75 of the BDP in flight during PROBE_RTT; false goes down to the minimum
  // window.
  bool probeRttBasedOnBdp = true;
  double outerGain = 0;          // configured float gain (see OuterGain)
  double probeBwCwndGain = 2.5;  // window gain in PROBE_BW
};

// Holds no lock, so calls must not overlap. The clock is kept by reference and must outlive the
// sender. The pacer's callback is bound to this object, so a copy's pacer would read the rate of
// the original.
class BbrSender final : public SendAlgorithmWithDebugInfo, public CongestionEvent {
 public:
  // `bytes_in_flight` returns the handler's current bytes in flight; `random` gives uniformly
  // random non-negative integers (the PROBE_BW start phase).
  BbrSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats, const BbrConfig& config,
            std::function<ByteCount()> bytes_in_flight, std::function<uint64_t()> random);

  Bandwidth BandwidthEstimate() const override { return BestBandwidth(); }
  // After this, acks for packets sent earlier find no record and give no bandwidth or RTT sample.
  void FreeBandwidthSampler() override { sampler_.Free(); }
  std::string GetCongestionInfo() const override;
  ByteCount GetCongestionWindow() const override;
  bool HasPacingBudget(base::Time now) const override;
  // STARTUP ends only through the bandwidth check in OnCongestionEvent, so this hook has nothing
  // to do.
  void MaybeExitSlowStart() override {}
  void OnConnectionMigration() override {}
  // Not used with this controller: the handler reports through OnCongestionEvent.
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount) override { misusedCalls_++; }
  // Such a call leaves the model unchanged and is only counted, so wrong wiring shows in
  // MisusedCalls.
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) override { misusedCalls_++; }
  bool OnPacketSent(base::Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                    ByteCount bytes, bool is_retransmittable) override;
  // A timeout alone does not touch the model; losses count when OnCongestionEvent reports them.
  void OnRetransmissionTimeout(bool) override {}
  base::Duration RetransmissionDelay() const override { return RetransmissionDelayOf(*rttStats_); }
  void SetFromConfig(const CongestionOptions& options) override;
  void SetNumEmulatedConnections(int) override {}
  void SetSlowStartLargeReduction(bool) override {}
  base::Duration SmoothedRTT() const override { return rttStats_->SmoothedRTT(); }
  // The argument is ignored: the answer comes from the pacer alone and says nothing about room in
  // the congestion window.
  base::Time TimeUntilSend(ByteCount) const override { return pacer_.TimeUntilSend(); }
  CongestionEvent* AsCongestionEvent() override { return this; }

  // Callers must be ready for null, since this controller has no hybrid slow start.
  const congestion::HybridSlowStart* HybridSlowStart() const override { return nullptr; }
  bool InRecovery() const override { return recoveryState_ != BbrRecoveryState::NOT_IN_RECOVERY; }
  float RenoBeta() const override { return 0; }
  PacketNumber SlowstartThreshold() const override { return 0; }

  void OnCongestionEvent(ByteCount prior_in_flight, base::Time event_time,
                         const std::vector<protocol::Packet>& acked,
                         const std::vector<protocol::Packet>& lost) override;

  // Derived values and state, for tests and the debug text.
  Bandwidth BestBandwidth() const;
  base::Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  ByteCount ProbeRttCongestionWindow() const;
  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recoveryState_; }
  // The stored window, before the PROBE_RTT size, the recovery bound or the outer gain, which
  // GetCongestionWindow applies.
  ByteCount CongestionWindowBytes() const { return congestionWindow_; }
  ByteCount RecoveryWindow() const { return recoveryWindow_; }
  Bandwidth PacingRate() const { return pacingRate_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  double HighGain() const { return highGain_; }
  double HighCwndGain() const { return highCwndGain_; }
  double DrainGain() const { return drainGain_; }
  int64_t NumStartupRtts() const { return numStartupRtts_; }
  ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  int64_t RoundTripCount() const { return roundTripCount_; }
  PacketNumber CurrentRoundTripEnd() const { return currentRoundTripEnd_; }
  // Zero before the first sample, when GetMinRtt answers 100 ms instead.
  base::Duration MinRtt() const { return minRtt_; }
  base::Time MinRttTimestamp() const { return minRttTimestamp_; }
  uint64_t MinRttExpiredStats() const { return minRttExpiredStats_; }
  const std::array<uint64_t, 4>& EnterModeStats() const { return enterModeStats_; }
  uint64_t EnterModeCount(BbrMode m) const { return enterModeStats_[static_cast<size_t>(m)]; }
  int CycleCurrentOffset() const { return cycleCurrentOffset_; }
  const WindowedFilter& MaxAckHeight() const { return maxAckHeight_; }
  const WindowedFilter& MaxBandwidth() const { return maxBandwidth_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& PacerState() const { return pacer_; }
  uint64_t OuterGainValue() const { return outerGain_; }
  uint64_t MisusedCalls() const { return misusedCalls_; }
  base::Time ExitProbeRttAt() const { return exitProbeRttAt_; }

  // Aggregation step on its own (newly acked bytes at t); returns the excess acked bytes.
  ByteCount UpdateAckAggregationBytes(base::Time t, ByteCount newly_acked);
  // Test hooks.
  void SetAggregationEpochForTest(base::Time start, ByteCount bytes) {
    aggregationEpochStartTime_ = start;
    aggregationEpochBytes_ = bytes;
  }
  // Goes through AdoptMinRtt, so it changes the shared RTTStats as well.
  void SetMinRttForTest(base::Duration rtt, base::Time at) {
    AdoptMinRtt(rtt);
    minRttTimestamp_ = at;
  }
  void SetMaxBandwidthForTest(Bandwidth bw, int64_t round) {
    maxBandwidth_.Reset(static_cast<int64_t>(bw), round);
  }

 private:
  // Must be called before the bandwidth filter is updated, and true means that the ack began a new
  // round.
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(base::Time t, const std::vector<protocol::Packet>& acked);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  void UpdateGainCyclePhase(base::Time t, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(base::Time t);
  void EnterProbeBandwidthMode(base::Time t);
  void EnterStartupMode(base::Time t);
  // Runs on each congestion event, also outside PROBE_RTT, because it clears exitingQuiescence_ at
  // its end.
  void MaybeEnterOrExitProbeRtt(base::Time t, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate();
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  void AdoptMinRtt(base::Duration m);

  // Read only for the pacing budget in the debug text; the algorithm itself runs on the times
  // passed in.
  base::Clock& clock_;
  std::shared_ptr<RTTStats> rttStats_;
  // Asked afresh at each use. The recovery floor adds the acked bytes to its answer, so it must
  // already exclude them, unlike prior_in_flight.
  std::function<ByteCount()> getBytesInFlight_;
  std::function<uint64_t()> random_;
  BandwidthSampler sampler_;

  BbrMode mode_ = BbrMode::STARTUP;
  Bandwidth currBandwidthSample_ = 0;
  // The time base of both filters, whose samples age in rounds rather than seconds.
  int64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = 0;
  // Zero until the first ack. Entering recovery also moves it, to stretch the round.
  PacketNumber currentRoundTripEnd_ = 0;
  WindowedFilter maxBandwidth_;
  WindowedFilter maxAckHeight_;
  // Zero until the first packet is sent, which starts the first epoch.
  base::Time aggregationEpochStartTime_;
  ByteCount aggregationEpochBytes_ = 0;
  // Zero means no sample yet. This and sampleMinRtt_ change together, in AdoptMinRtt.
  base::Duration minRtt_;
  base::Duration sampleMinRtt_;
  base::Time minRttTimestamp_;
  base::Duration minRttSinceLastProbeRtt_ = base::Duration::Max();
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  ByteCount minCongestionWindow_;
  double highGain_;
  double highCwndGain_;
  double drainGain_;
  // Changes with the mode and, within PROBE_BW, with the phase; the window gain below changes only
  // with the mode.
  double pacingGain_;
  double congestionWindowGain_;
  double congestionWindowGainConst_;
  // Zero until a bandwidth estimate exists, which lets CalculatePacingRate recognise the first
  // rate.
  Bandwidth pacingRate_ = 0;
  int64_t numStartupRtts_ = 3;
  bool exitStartupOnLoss_ = false;
  int cycleCurrentOffset_ = 0;
  base::Time lastCycleStart_;
  // Set by CheckIfFullBandwidthReached and not cleared. From then on rate and window may fall as
  // well as rise, and PROBE_RTT leads back to PROBE_BW instead of STARTUP.
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  // Zero while PROBE_RTT still waits for in flight to drop, then the earliest time to leave.
  base::Time exitProbeRttAt_;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BbrRecoveryState recoveryState_ = BbrRecoveryState::NOT_IN_RECOVERY;
  // The newest packet sent when losses were last handled together with acks. It stays nonzero
  // after recovery, which is how the pacing code knows that there has been a loss.
  PacketNumber endRecoveryAt_ = 0;
  // Bounds the window only during recovery; 0 asks CalculateRecoveryWindow to start it from the
  // bytes in flight.
  ByteCount recoveryWindow_;
  bool slowerStartup_ = false;
  bool rateBasedStartup_ = false;
  int startupRateReductionMultiplier_ = 0;
  // Grows only in STARTUP while a reduction multiplier is set.
  ByteCount startupBytesLost_ = 0;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  bool probeRttBasedOnBdp_;
  bool probeRttSkippedIfSimilarRtt_ = false;
  bool probeRttDisabledIfAppLimited_ = false;
  bool flexibleAppLimited_ = false;
  std::array<uint64_t, 4> enterModeStats_{};
  uint64_t minRttExpiredStats_ = 0;
  uint64_t misusedCalls_ = 0;
  // Fixed point, with 1024 as a gain of one. It must be declared before pacer_, which is
  // constructed from it.
  uint64_t outerGain_;
  Pacer pacer_;  // last: its rate reads pacingRate_
};

std::shared_ptr<BbrSender> NewBBRSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats,
                                        const BbrConfig& config,
                                        std::function<ByteCount()> bytes_in_flight,
                                        std::function<uint64_t()> random);

}  // namespace quic::congestion
