// BBR: a model of the path (the highest delivery rate seen over 10 rounds, the lowest RTT
// seen over 2.5 s) sets the pacing rate and the window; neither reacts to a single loss.
// The mode machine: STARTUP paces at 2.885x until three rounds bring no 25 % growth, DRAIN
// empties the queue it built, PROBE_BW cycles the gains 1.15, 0.85, 1 x 6 (starting at any
// phase but the 0.85 one, so paths do not probe in step), PROBE_RTT shrinks the window for
// 200 ms when the minimum RTT expires. A round ends when a packet sent after it began is
// acknowledged, so every "round" in the filters is about one round trip. Loss recovery
// (conservation, then growth) bounds the window alongside.
#include "quic/congestion/bbr_sender.h"

#include <algorithm>
#include <limits>

#include "quic/congestion/debug_format.h"

namespace quic::congestion {

namespace {
constexpr double kHighGain = 2.885;
constexpr double kDerivedHighGain = 2.773;
constexpr double kStartupAfterLossGain = 1.5;
constexpr double kStartupGrowthTarget = 1.25;
constexpr double kModerateProbeRttMultiplier = 0.75;
constexpr int kGainCycleLength = 8;
// Ten rounds outlast a gain cycle of eight phases of about one minimum RTT each, so the peak found
// in the 1.15 phase is still in the filter at the next probe.
constexpr int64_t kBandwidthWindowSize = kGainCycleLength + 2;
constexpr double kPacingGains[kGainCycleLength] = {1.15, 0.85, 1, 1, 1, 1, 1, 1};
constexpr base::Duration kMinRttExpiry = base::Duration::Milliseconds(2500);
constexpr base::Duration kProbeRttTime = base::Duration::Milliseconds(200);
constexpr base::Duration kDefaultRtt = base::Duration::Milliseconds(100);
constexpr ByteCount kProbeRttSlack = 1452;

// The filters hold signed values, so a rate above that range is capped rather than turned
// negative.
int64_t ToFilterValue(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}
uint64_t FromFilterValue(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

std::string SampleText(const Sample& s) {
  return "{" + std::to_string(s.sample) + " " + std::to_string(s.time) + "}";
}
}  // namespace

// The pacer's callback captures this and reads pacingRate_ when called, so rate changes reach it
// without a setter, and the object must stay at one address.
BbrSender::BbrSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats,
                     const BbrConfig& config, std::function<ByteCount()> bytes_in_flight,
                     std::function<uint64_t()> random)
    : clock_(clock),
      rttStats_(std::move(rtt_stats)),
      getBytesInFlight_(std::move(bytes_in_flight)),
      random_(std::move(random)),
      maxBandwidth_(kBandwidthWindowSize),
      maxAckHeight_(kBandwidthWindowSize),
      congestionWindow_(config.initialCongestionWindow),
      initialCongestionWindow_(config.initialCongestionWindow),
      maxCongestionWindow_(config.maxCongestionWindow),
      minCongestionWindow_(config.minCongestionWindow),
      highGain_(kHighGain),
      highCwndGain_(kHighGain),
      drainGain_(1 / kHighGain),
      pacingGain_(kHighGain),
      congestionWindowGain_(kHighGain),
      congestionWindowGainConst_(config.probeBwCwndGain),
      recoveryWindow_(config.maxCongestionWindow),
      probeRttBasedOnBdp_(config.probeRttBasedOnBdp),
      outerGain_(OuterGain(config.outerGain)),
      pacer_([this] { return pacingRate_; }, outerGain_) {}

std::shared_ptr<BbrSender> NewBBRSender(base::Clock& clock, std::shared_ptr<RTTStats> rtt_stats,
                                        const BbrConfig& config,
                                        std::function<ByteCount()> bytes_in_flight,
                                        std::function<uint64_t()> random) {
  return std::make_shared<BbrSender>(clock, std::move(rtt_stats), config,
                                     std::move(bytes_in_flight), std::move(random));
}

Bandwidth BbrSender::BestBandwidth() const {
  return FromFilterValue(maxBandwidth_.GetBest().sample);
}

// Until an RTT is adopted minRtt_ is zero; the default keeps the BDP and the gain-cycle phase
// length from collapsing to zero.
base::Duration BbrSender::GetMinRtt() const {
  return minRtt_ > base::Duration() ? minRtt_ : kDefaultRtt;
}

// Bandwidth-delay product (BDP) times the gain, but at least the minimum window. At 100 Mbit/s and
// 40 ms the product is 500,000 bytes, so a gain of 2.5 gives 1,250,000.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  // 128 bits inside: RTT (ns) x rate (bit/s) passes 64 bits at ordinary values.
  ByteCount bdp = BytesForDuration(BestBandwidth(), GetMinRtt());
  ByteCount w = TruncToU64(static_cast<double>(bdp) * gain);
  // Without a bandwidth estimate the product is 0, so the initial window is scaled instead: 46720
  // x 2.885 gives 134787.
  if (w == 0) w = TruncToU64(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(minCongestionWindow_, w);
}

ByteCount BbrSender::ProbeRttCongestionWindow() const {
  if (probeRttBasedOnBdp_) return GetTargetCongestionWindow(kModerateProbeRttMultiplier);
  return minCongestionWindow_;
}

// PROBE_RTT is tested first so that neither recovery nor the outer gain alters the probe's window.
// A rate-based STARTUP skips the recovery bound, because CalculateRecoveryWindow does not maintain
// it there.
ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::PROBE_RTT) return ProbeRttCongestionWindow();
  if (!InRecovery() || (mode_ == BbrMode::STARTUP && rateBasedStartup_)) {
    // The outer gain is fixed point with 1024 as one: 1536 turns 100,000 bytes into 150,000. The
    // product needs 128 bits before the shift.
    unsigned __int128 w = static_cast<unsigned __int128>(congestionWindow_) * outerGain_ >> 10;
    return w > UINT64_MAX ? UINT64_MAX : static_cast<ByteCount>(w);
  }
  return std::min(congestionWindow_, recoveryWindow_);
}

bool BbrSender::HasPacingBudget(base::Time now) const {
  return pacer_.Budget(now) >= kMaxDatagramSize;
}

// Only retransmittable packets use pacing budget, but every packet advances lastSendPacket_, the
// number that later marks the ends of rounds and of recovery.
bool BbrSender::OnPacketSent(base::Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                             ByteCount bytes, bool is_retransmittable) {
  if (is_retransmittable) pacer_.SentPacket(sent_time, bytes);
  lastSendPacket_ = pn;
  // Sending with nothing in flight while app-limited means the connection was idle. The minimum
  // RTT may have expired merely for lack of samples, so the flag keeps the next congestion event
  // from entering PROBE_RTT.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_.IsZero()) aggregationEpochStartTime_ = sent_time;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, is_retransmittable);
  return true;
}

// Options only switch things on: a false one leaves the present setting alone, so repeated calls
// add up. Where two write the same field the later line wins, such as a 40-round aggregation
// window over 20.
void BbrSender::SetFromConfig(const CongestionOptions& o) {
  if (o.exitStartupOnLoss) exitStartupOnLoss_ = true;
  if (o.numStartup1Rtts) numStartupRtts_ = 1;
  if (o.numStartup2Rtts) numStartupRtts_ = 2;
  if (o.slowerStartup) slowerStartup_ = true;
  if (o.drainToTarget) drainToTarget_ = true;
  if (o.rateBasedStartup) rateBasedStartup_ = true;
  if (o.startupRateReductionMultiplier1) {
    rateBasedStartup_ = true;
    startupRateReductionMultiplier_ = 1;
  }
  if (o.startupRateReductionMultiplier2) {
    rateBasedStartup_ = true;
    startupRateReductionMultiplier_ = 2;
  }
  if (o.ackAggregation20Rtts) maxAckHeight_.SetWindowLength(20);
  if (o.ackAggregation40Rtts) maxAckHeight_.SetWindowLength(40);
  if (o.probeRttBasedOnBdp) probeRttBasedOnBdp_ = true;
  if (o.probeRttSkippedIfSimilarRtt) probeRttSkippedIfSimilarRtt_ = true;
  if (o.probeRttDisabledIfAppLimited) probeRttDisabledIfAppLimited_ = true;
  if (o.flexibleAppLimited) flexibleAppLimited_ = true;
  if (o.derivedHighGain) {
    highGain_ = kDerivedHighGain;
    highCwndGain_ = kDerivedHighGain;
    drainGain_ = 1 / kDerivedHighGain;
  }
  if (o.derivedHighCWNDGain) highCwndGain_ = kDerivedHighGain;
  if (o.enableAckAggregationDuringStartup) enableAckAggregationDuringStartup_ = true;
  if (o.moderateProbeRttMultiplier) drainGain_ = kModerateProbeRttMultiplier;
  if (o.expireAckAggregationInStartup) expireAckAggregationInStartup_ = true;
  if (o.minCwnd1MSS) minCongestionWindow_ = kDefaultTCPMSS;
}

// Handles one batch of losses and acks. The sampler and filters are fed first, the mode machine
// then runs on the new estimates, and the rate and windows come last so that they use the gains of
// the mode just chosen.
void BbrSender::OnCongestionEvent(ByteCount prior_in_flight, base::Time t,
                                  const std::vector<protocol::Packet>& acked,
                                  const std::vector<protocol::Packet>& lost) {
  // Taken before the acks are fed in, so the growth of the total is what this event newly
  // acknowledged.
  const ByteCount acked_before = sampler_.TotalBytesAcked();
  ByteCount bytes_lost = 0;
  for (const protocol::Packet& p : lost) {
    sampler_.OnPacketLost(p.PacketNumber);
    if (mode_ == BbrMode::STARTUP && startupRateReductionMultiplier_ != 0) {
      startupBytesLost_ += p.Length;
    }
    bytes_lost += p.Length;
  }
  bool is_round_start = false, min_rtt_expired = false;
  ByteCount excess_acked = 0;
  if (!acked.empty()) {
    // The round counter runs first because the filters stamp samples with roundTripCount_;
    // recovery follows because it may move the round's end. The last element is taken as the
    // newest packet, so acked must be in ascending order.
    is_round_start = UpdateRoundTripCounter(acked.back().PacketNumber);
    min_rtt_expired = UpdateBandwidthAndMinRtt(t, acked);
    UpdateRecoveryState(acked.back().PacketNumber, !lost.empty(), is_round_start);
    excess_acked = UpdateAckAggregationBytes(t, sampler_.TotalBytesAcked() - acked_before);
  }
  // The cycle steps before the mode changes, so a PROBE_BW phase entered below is not advanced in
  // the same event.
  if (mode_ == BbrMode::PROBE_BW) UpdateGainCyclePhase(t, prior_in_flight, !lost.empty());
  if (is_round_start && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(t);
  if (min_rtt_expired) minRttExpiredStats_++;
  MaybeEnterOrExitProbeRtt(t, is_round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked, excess_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  // A round lasts until a packet sent after it began is acknowledged: about one round trip.
  if (currentRoundTripEnd_ == 0 || last_acked > currentRoundTripEnd_) {
    // With the end at 10 and packet 25 sent last, an ack for 11 starts a round that lasts until a
    // packet above 25 is acked.
    currentRoundTripEnd_ = lastSendPacket_;
    roundTripCount_++;
    return true;
  }
  return false;
}

void BbrSender::AdoptMinRtt(base::Duration m) {
  minRtt_ = m;
  sampleMinRtt_ = m;
  rttStats_->SetCongestionMinRTT(m);
}

// Returns true only when an expired minimum RTT was replaced. If no packet gave an RTT, the expiry
// waits for a later event, though the bandwidth filter may already have been updated.
bool BbrSender::UpdateBandwidthAndMinRtt(base::Time t, const std::vector<protocol::Packet>& acked) {
  base::Duration m = base::Duration::Max();
  for (const protocol::Packet& p : acked) {
    if (p.Length == 0) continue;
    BandwidthSample s = sampler_.OnPacketAcked(t, p.PacketNumber);
    currBandwidthSample_ = s.bandwidth;
    lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
    if (!s.stateAtSend.isAppLimited) hasNoAppLimitedSample_ = true;
    if (s.rtt > base::Duration()) m = std::min(m, s.rtt);
    // An app-limited sample shows how little was offered, not what the path carries, so it counts
    // only if it raises the estimate: with a best of 50 Mbit/s, a limited 20 is dropped and a
    // limited 60 kept.
    if (!s.stateAtSend.isAppLimited || s.bandwidth > BestBandwidth()) {
      maxBandwidth_.Update(ToFilterValue(s.bandwidth), roundTripCount_);
    }
  }
  if (m == base::Duration::Max()) return false;
  minRttSinceLastProbeRtt_ = std::min(minRttSinceLastProbeRtt_, m);
  bool expired = minRtt_ > base::Duration() && t.After(minRttTimestamp_ + kMinRttExpiry);
  // An expired minimum is replaced even by a higher value: 40 ms held for 2.6 s gives way to a 55
  // ms sample. A sample equal to an unexpired minimum does not renew its timestamp.
  if (!expired && !(m < sampleMinRtt_ || minRtt_.IsZero())) return false;
  AdoptMinRtt(m);
  minRttTimestamp_ = t;
  minRttSinceLastProbeRtt_ = base::Duration::Max();
  return expired;
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses,
                                    bool is_round_start) {
  if (has_losses) endRecoveryAt_ = lastSendPacket_;
  // Recovery ends once a packet sent after the last loss is acknowledged, a round without
  // loss. Ending it as soon as one was sent let every later loss re-enter conservation and push
  // the round's end out again: under steady loss no round ever ended and STARTUP never did.
  switch (recoveryState_) {
    case BbrRecoveryState::NOT_IN_RECOVERY:
      if (has_losses) {
        recoveryState_ = BbrRecoveryState::CONSERVATION;
        // Zero marks the window as unset, to be filled by CalculateRecoveryWindow from the bytes
        // in flight.
        recoveryWindow_ = 0;
        // The round is extended to the newest packet so that conservation lasts a round.
        currentRoundTripEnd_ = lastSendPacket_;
      }
      break;
    case BbrRecoveryState::CONSERVATION:
      // The fallthrough lets the event that starts the new round also end recovery if its ack is
      // already past endRecoveryAt_.
      if (is_round_start) recoveryState_ = BbrRecoveryState::GROWTH;
      [[fallthrough]];
    case BbrRecoveryState::GROWTH:
      if (!has_losses && last_acked > endRecoveryAt_) recoveryState_ = BbrRecoveryState::NOT_IN_RECOVERY;
      break;
  }
}

// Measures how far acks run ahead of the estimated rate when they arrive in bursts. At 8 Mbit/s a
// 10 ms epoch expects 10,000 bytes; with 12,000 already counted and 3,000 newly acked, the excess
// is 5,000.
ByteCount BbrSender::UpdateAckAggregationBytes(base::Time t, ByteCount newly_acked) {
  // Saturating: after a long quiet epoch the expected bytes dwarf anything acked.
  ByteCount expected = BytesForDuration(BestBandwidth(), t - aggregationEpochStartTime_);
  // Tested before the new bytes are added: once the earlier ones no longer exceed the expected
  // amount the burst is over, and the new bytes open the next epoch.
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newly_acked;
    aggregationEpochStartTime_ = t;
    return 0;
  }
  aggregationEpochBytes_ = SaturatingAdd(aggregationEpochBytes_, newly_acked);
  ByteCount excess = aggregationEpochBytes_ - expected;
  maxAckHeight_.Update(ToFilterValue(excess), roundTripCount_);
  return excess;
}

void BbrSender::UpdateGainCyclePhase(base::Time t, ByteCount prior_in_flight, bool has_losses) {
  const ByteCount in_flight = getBytesInFlight_();
  bool advance = t - lastCycleStart_ > GetMinRtt();
  // The 1.15 phase lasts until that much is really in flight, since the path has not been probed
  // before then. A loss lifts this wait.
  if (pacingGain_ > 1 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacingGain_)) {
    advance = false;
  }
  // The 0.85 phase has done its work once in flight is down to the BDP, so it may end before a
  // full RTT has passed.
  if (pacingGain_ < 1 && in_flight <= GetTargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % kGainCycleLength;
  lastCycleStart_ = t;
  // The offset and phase start have moved on, but the gain stays at 0.85 while more than the BDP
  // is in flight. The hold ends at the latest when the offset wraps to the 1.15 entry.
  if (drainToTarget_ && pacingGain_ < 1 && kPacingGains[cycleCurrentOffset_] == 1 &&
      in_flight > GetTargetCongestionWindow(1)) {
    return;
  }
  pacingGain_ = kPacingGains[cycleCurrentOffset_];
}

// Called at round starts until full bandwidth is found. The first comparison is with 0 and sets
// the baseline; after 40 Mbit/s, a later round must reach 50 to count as growth. A round whose
// last sample was app-limited counts neither way.
void BbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  Bandwidth target = TruncToU64(static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget);
  if (BestBandwidth() >= target) {
    bandwidthAtLastRound_ = BestBandwidth();
    roundsWithoutBandwidthGain_ = 0;
    // Excess measured against a lower bandwidth estimate overstates aggregation, so this option
    // discards it on growth.
    if (expireAckAggregationInStartup_) maxAckHeight_.Reset(0, roundTripCount_);
    return;
  }
  roundsWithoutBandwidthGain_++;
  // With exitStartupOnLoss_ a single round without growth is enough during recovery.
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || (exitStartupOnLoss_ && InRecovery())) {
    isAtFullBandwidth_ = true;
  }
}

// The checks run in sequence, so a sender with little in flight passes through DRAIN into PROBE_BW
// within one event. DRAIN keeps the high window gain: the slower pace, not the window, empties the
// queue.
void BbrSender::MaybeExitStartupOrDrain(base::Time t) {
  if (mode_ == BbrMode::STARTUP && isAtFullBandwidth_) {
    enterModeStats_[static_cast<size_t>(BbrMode::DRAIN)]++;
    mode_ = BbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == BbrMode::DRAIN && getBytesInFlight_() <= GetTargetCongestionWindow(1)) {
    EnterProbeBandwidthMode(t);
  }
}

void BbrSender::EnterProbeBandwidthMode(base::Time t) {
  enterModeStats_[static_cast<size_t>(BbrMode::PROBE_BW)]++;
  mode_ = BbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConst_;
  // Any phase but the 0.85 one may come first.
  cycleCurrentOffset_ = static_cast<int>(random_() % (kGainCycleLength - 1));
  // The draw gives 0 to 6; 0 stays and 1 to 6 become 2 to 7, so index 1, the 0.85 phase, is
  // skipped.
  if (cycleCurrentOffset_ > 0) cycleCurrentOffset_++;
  lastCycleStart_ = t;
  pacingGain_ = kPacingGains[cycleCurrentOffset_];
}

// Reached only from PROBE_RTT. The STARTUP a new sender begins in is not counted in
// enterModeStats_.
void BbrSender::EnterStartupMode(base::Time) {
  enterModeStats_[static_cast<size_t>(BbrMode::STARTUP)]++;
  mode_ = BbrMode::STARTUP;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

void BbrSender::MaybeEnterOrExitProbeRtt(base::Time t, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exitingQuiescence_ && mode_ != BbrMode::PROBE_RTT) {
    enterModeStats_[static_cast<size_t>(BbrMode::PROBE_RTT)]++;
    mode_ = BbrMode::PROBE_RTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = base::Time();
  }
  if (mode_ == BbrMode::PROBE_RTT) {
    // Repeated on each event of the probe, so that packets sent under the reduced window give
    // app-limited samples, which cannot pass for the path's capacity.
    sampler_.OnAppLimited();
    // A zero exit time means in flight has not yet dropped to about the probe window. The 200 ms
    // start only then, because until that point the sender's own queue may still inflate the RTT.
    if (exitProbeRttAt_.IsZero()) {
      if (getBytesInFlight_() < ProbeRttCongestionWindow() + kProbeRttSlack) {
        exitProbeRttAt_ = t + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (is_round_start) probeRttRoundPassed_ = true;
      // Both the 200 ms and a new round are required, so that on a path with a longer RTT the
      // probe still lasts about a round trip.
      if (!t.Before(exitProbeRttAt_) && probeRttRoundPassed_) {
        // Without this renewal the old timestamp could expire again at once and start another
        // probe.
        minRttTimestamp_ = t;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode(t);
        } else {
          EnterStartupMode(t);
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

// After full bandwidth the rate follows the estimate both ways; before that it only rises, unless
// one of the loss options applies.
void BbrSender::CalculatePacingRate() {
  Bandwidth best = BestBandwidth();
  if (best == 0) return;
  Bandwidth target = TruncToU64(static_cast<double>(best) * pacingGain_);
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  base::Duration min_rtt = rttStats_->MinRTT();
  if (pacingRate_ == 0 && min_rtt > base::Duration()) {
    // The first rate spreads the initial window over the minimum RTT: 46720 bytes over 100 ms is
    // 3,737,600 bit/s.
    pacingRate_ = BandwidthFromDelta(initialCongestionWindow_, min_rtt);
    return;
  }
  if (slowerStartup_ && endRecoveryAt_ != 0 && hasNoAppLimitedSample_) {
    pacingRate_ = TruncToU64(static_cast<double>(best) * kStartupAfterLossGain);
    return;
  }
  if (startupRateReductionMultiplier_ != 0 && endRecoveryAt_ != 0 && hasNoAppLimitedSample_) {
    // With 4672 bytes lost, multiplier 2 and a 46720 byte window the factor is 0.8, so 2.885 times
    // the bandwidth becomes 2.308. The floor of 1.25 leaves room for the growth STARTUP looks for.
    double factor = 1 - static_cast<double>(startupBytesLost_) *
                            static_cast<double>(startupRateReductionMultiplier_) /
                            static_cast<double>(congestionWindow_);
    if (factor < 0) factor = 0;
    pacingRate_ = std::max(TruncToU64(static_cast<double>(target) * factor),
                           TruncToU64(static_cast<double>(best) * kStartupGrowthTarget));
    return;
  }
  pacingRate_ = std::max(pacingRate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  // The stored window is left alone during the probe, so it is available again afterwards.
  if (mode_ == BbrMode::PROBE_RTT) return;
  ByteCount target = GetTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    target = SaturatingAdd(target, FromFilterValue(maxAckHeight_.GetBest().sample));
  } else if (enableAckAggregationDuringStartup_) {
    target = SaturatingAdd(target, excess_acked);
  }
  if (isAtFullBandwidth_) {
    // Growth is limited to the acked bytes, but a lower target applies at once. Before full
    // bandwidth the window is not cut to the target, and it grows regardless of it until an
    // initial window's worth has been acked.
    congestionWindow_ = std::min(target, SaturatingAdd(congestionWindow_, bytes_acked));
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ = SaturatingAdd(congestionWindow_, bytes_acked);
  }
  // std::clamp is undefined when the lower bound exceeds the upper, so a maximum below the minimum
  // is raised to it.
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_,
                                 std::max(minCongestionWindow_, maxCongestionWindow_));
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (rateBasedStartup_ && mode_ == BbrMode::STARTUP) return;
  if (recoveryState_ == BbrRecoveryState::NOT_IN_RECOVERY) return;
  // With this floor the recovery window leaves room to send as much as was just acked.
  ByteCount floor = SaturatingAdd(getBytesInFlight_(), bytes_acked);
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = std::max(minCongestionWindow_, floor);
    return;
  }
  // Subtracting a loss larger than the window would wrap the unsigned value. CONSERVATION stops at
  // replacing what was acked, while GROWTH also adds the acked bytes to the window.
  recoveryWindow_ = bytes_lost > recoveryWindow_ ? kDefaultTCPMSS : recoveryWindow_ - bytes_lost;
  if (recoveryState_ == BbrRecoveryState::GROWTH) recoveryWindow_ = SaturatingAdd(recoveryWindow_, bytes_acked);
  recoveryWindow_ = std::max(recoveryWindow_, floor);
  recoveryWindow_ = std::max(minCongestionWindow_, recoveryWindow_);
}

// Mode and recovery state appear as their enum numbers, and the four counts at the end run in the
// order STARTUP, DRAIN, PROBE_BW, PROBE_RTT.
std::string BbrSender::GetCongestionInfo() const {
  const auto& st = enterModeStats_;
  std::string s =
      "bbr:(bw:" + FormatMbps(BestBandwidth()) + "Mbps,minRtt:" + FormatDuration(GetMinRtt()) +
      "(sampleMinRtt:" + FormatDuration(sampleMinRtt_) +
      "),cwndGain:" + FormatFloat(congestionWindowGain_) +
      ",inflight:" + std::to_string(getBytesInFlight_()) +
      ",cwnd:" + std::to_string(GetCongestionWindow()) +
      ",targetCwnd:" + std::to_string(GetTargetCongestionWindow(congestionWindowGain_)) +
      ",pacingGain:" + FormatFloat(pacingGain_) + ",pacingRate:" + FormatMbps(pacingRate_) +
      "Mbps " + FormatMbps(SaturatingMul(pacer_.AdjustedBandwidth(), 8)) +
      "Mbps,budget:" + std::to_string(pacer_.Budget(clock_.Now())) +
      ",budgetAtLastSent:" + std::to_string(pacer_.BudgetAtLastSent()) +
      ",outerGain:" + std::to_string(outerGain_) + ",mode:" + std::to_string(static_cast<int>(mode_)) +
      ",atFullBw:" + FormatBool(isAtFullBandwidth_) + ",recovery(" +
      std::to_string(static_cast<int>(recoveryState_)) + "," + std::to_string(recoveryWindow_) +
      "),appLimited:" + FormatBool(sampler_.IsAppLimited()) +
      ",lastSampleIsAppLimited:" + FormatBool(lastSampleIsAppLimited_) +
      ",lastSendPacket:" + std::to_string(lastSendPacket_) + ",roundTrip(" +
      std::to_string(roundTripCount_) + " " + std::to_string(currentRoundTripEnd_) +
      "),estimates(" + std::to_string(currBandwidthSample_) + ";" +
      SampleText(maxBandwidth_.GetBest()) + " " + SampleText(maxBandwidth_.GetSecondBest()) + " " +
      SampleText(maxBandwidth_.GetThirdBest()) +
      "),minRttExpired:" + std::to_string(minRttExpiredStats_) + " (" +
      std::to_string(st[static_cast<size_t>(BbrMode::STARTUP)]) + " " + std::to_string(st[static_cast<size_t>(BbrMode::DRAIN)]) + " " +
      std::to_string(st[static_cast<size_t>(BbrMode::PROBE_BW)]) + " " + std::to_string(st[static_cast<size_t>(BbrMode::PROBE_RTT)]) + ")";
  return s;
}

}  // namespace quic::congestion
