// Construction, the loss-detection alarm (tail-loss probes and retransmission time-out), the
// retransmission queue and reinjection list, the send gate, STOP_WAITING and statistics.
// The alarm is one deadline chosen in order: a pending loss time, else a tail-loss probe
// (two at most, each declaring the newest record lost), else a time-out that queues the two
// oldest. Each time-out re-arms the next one backed off (x2, then x4), so an outage costs a
// few copies rather than one per service of the path timer.
#include <algorithm>

#include "quic/ackhandler/sent_packet_handler_impl.h"
#include "quic/congestion/congestion_options.h"
#include "quic/congestion/send_algorithm_choice.h"
#include "quic/internal/utils/log.h"

namespace quic::ackhandler {

namespace {

constexpr base::Duration kMinTLPTimeout = base::Duration::Milliseconds(10);
// Added to one and a half smoothed RTTs once at least two records are outstanding.
constexpr base::Duration kTLPDelayedAckAllowance = base::Duration::Milliseconds(50);
// Stands in while the controller has no retransmission delay to offer, that is, while it returns
// zero.
constexpr base::Duration kDefaultRTOTimeout = base::Duration::Milliseconds(500);
// Only delays above this value are raised to kMinRTOTimeout in ComputeRTOTimeout: 80 ms becomes
// 100 ms, 30 ms stays. The callers that arm the alarm apply the 100 ms minimum once more, so no
// armed time-out is shorter.
constexpr base::Duration kMinRTOFloorFrom = base::Duration::Milliseconds(50);
constexpr base::Duration kMinRTOTimeout = base::Duration::Milliseconds(100);
constexpr base::Duration kMaxRTOTimeout = base::Duration::Seconds(60);
constexpr base::Duration kReinjectMaxAge = base::Duration::Seconds(1);

// An alarm measured from a send time that was never set lies before every real instant, so
// it is due at once; the zero time itself would read as "no alarm".
base::Time AlarmFrom(base::Time sent, base::Duration timeout) {
  if (sent.IsZero()) sent = base::Time::FromNanos(base::Time().Nanos() + 1);
  return sent + timeout;
}

}  // namespace

// Handler and controller need each other: the controller asks for bytes in flight through a
// callback, and the handler calls the controller. The handler is therefore built with a null
// controller and completed by SetController. The callback holds a raw pointer, so it must not run
// after the handler is destroyed. rttStats is copied into the handler first because it is moved
// into the choice afterwards.
std::unique_ptr<SentPacketHandler> NewSentPacketHandler(
    std::shared_ptr<congestion::RTTStats> rttStats,
    std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> readyController,
    const std::string& congestionControl, RTOCallback onRTO, double outerGain, base::Clock& clock,
    std::function<uint64_t()> random) {
  // "none" only lifts the window limit in SendingAllowed. A controller is still chosen and still
  // told of losses and time-outs.
  auto h = std::make_unique<SentPacketHandlerImpl>(rttStats, nullptr, congestionControl == "none",
                                               std::move(onRTO), clock);
  SentPacketHandlerImpl* raw = h.get();
  congestion::SendAlgorithmSettings settings{congestionControl, outerGain};
  auto choice = congestion::ChooseSendAlgorithm(
      settings, clock, std::move(rttStats), [raw] { return raw->GetBytesInFlight(); },
      std::move(readyController), std::move(random));
  h->SetController(std::move(choice.controller));
  return h;
}

SentPacketHandlerImpl::SentPacketHandlerImpl(
    std::shared_ptr<congestion::RTTStats> rttStats,
    std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> congestion, bool disableCongestion,
    RTOCallback onRTO, base::Clock& clock)
    : clock_(clock),
      rttStats_(std::move(rttStats)),
      congestion_(std::move(congestion)),
      disableCongestion_(disableCongestion),
      onRTOCallback_(std::move(onRTO)) {
  // A null controller is accepted here alone. The other methods use congestion_ without a check,
  // so SetController has to run before any of them.
  if (congestion_) refreshWindow();
}

void SentPacketHandlerImpl::SetController(std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> c) {
  congestion_ = std::move(c);
  refreshWindow();
}

// Keeps a copy of the window for GetDebugStatistics. The send gate asks the controller directly,
// so a stale copy affects reporting only.
void SentPacketHandlerImpl::refreshWindow() {
  congestionWindow_.Store(congestion_->GetCongestionWindow());
}

// ---- alarm ----

base::Duration SentPacketHandlerImpl::ComputeTLPTimeout() const {
  base::Duration srtt = congestion_->SmoothedRTT();
  // With 40 ms smoothed RTT and two or more records this gives max(80, 60 + 50) = 110 ms; from 100
  // ms upward twice the RTT is at least as large. A single record gets max(80, 10) = 80 ms.
  if (packetHistory_.Len() >= 2) {
    return std::max(srtt * 2, srtt * 3 / 2 + kTLPDelayedAckAllowance);
  }
  return std::max(srtt * 2, kMinTLPTimeout);
}

base::Duration SentPacketHandlerImpl::ComputeRTOTimeout() const {
  base::Duration d = congestion_->RetransmissionDelay();
  if (d.IsZero()) d = kDefaultRTOTimeout;
  if (d > kMinRTOFloorFrom) d = std::max(d, kMinRTOTimeout);
  // The back-off stops at four times: counts 0, 1, 2 and 3 multiply by 1, 2, 4 and 4. A 20 s delay
  // would reach 80 s and is cut to 60 s.
  uint32_t shift = std::min<uint32_t>(rtoCount_.Load(), 2);
  d = d * (int64_t{1} << shift);
  return std::min(d, kMaxRTOTimeout);
}

// Picks the deadline in the same order in which OnAlarm picks its action, so a change to one side
// needs the same change on the other.
void SentPacketHandlerImpl::updateLossDetectionAlarm() {
  // Runs for every packet sent and every ACK: the clock is read only where it is used.
  if (!packetHistory_.HasRetransmittable()) {
    // The loss time is left set here, not cleared. Unless something clears it first, it becomes
    // the alarm as soon as a retransmittable record is back in the history.
    lossTime_.Store(clock_.Now() + rttStats_->MinDelayUntilLost());
    alarm_.Store(base::Time());
    return;
  }
  base::Time lossTime = lossTime_.Load();
  if (!lossTime.IsZero()) {
    alarm_.Store(lossTime);
    lastLossAlarm_.Store(lossTime);
    return;
  }
  base::Time lastSend = lastRetransmittablePacketSentTime_.Load();
  // Without an RTT sample there is no basis for a probe timeout, so the time-out deadline is used
  // instead. OnAlarm decides by tlpCount_ alone, so that deadline can still end in a probe.
  if (!rttStats_->SmoothedRTT().IsZero() && tlpCount_.Load() < kMaxTailLossProbes) {
    base::Time t = AlarmFrom(lastSend, ComputeTLPTimeout());
    alarm_.Store(t);
    lastTlpAlarm_.Store(t);
    enterRTO_ = true;
    return;
  }
  // Armed once per entry into the time-out stage. Clearing the flag keeps later sends, which move
  // lastSend forward, from pushing the deadline back each time.
  if (enterRTO_) {
    alarm_.Store(AlarmFrom(lastSend, std::max(ComputeRTOTimeout(), kMinRTOTimeout)));
    enterRTO_ = false;
  }
  // Otherwise the alarm keeps its value, but within a time-out episode never earlier than the
  // backed-off next time-out: a loss alarm that found nothing would leave it in the past.
  if (rtoCount_.Load() > 0 && alarm_.Load().Before(rtoAlarm_)) alarm_.Store(rtoAlarm_);
}

// Call this after the packet has left the history: the bytes in flight passed on must no longer
// include it.
void SentPacketHandlerImpl::reportLost(const Packet& p, base::Time now) {
  if (auto* ev = batched()) {
    ev->OnCongestionEvent(packetHistory_.Bytes(), now, {}, {p.ToPacket()});
  } else {
    congestion_->OnPacketLost(p.PacketNumber, p.Length, packetHistory_.Bytes());
  }
}

void SentPacketHandlerImpl::queueRTO(const PacketElementPtr& e) {
  // Copied first because queueing takes the element out of the history, and the number and length
  // are still needed for the loss report.
  Packet p = e->Value;
  utils::Debugf1("\tQueueing packet 0x%x for retransmission (RTO), %d outstanding", p.PacketNumber,
                 packetHistory_.Len());
  queuePacketForRetransmission(e);
  // Remembers the highest number that a probe or time-out has moved away. Failing the path as a
  // whole or clearing the in-flight packets resets it to 0.
  probedUnanswered_ = std::max(probedUnanswered_, p.PacketNumber);
  losses_.Add(1);
  reportLost(p, clock_.Now());
}

// Runs one stage per call: pending loss time, probe or time-out. The result is true only when the
// callback decided to give up on the path.
bool SentPacketHandlerImpl::OnAlarm() {
  if (!packetHistory_.HasRetransmittable()) {
    alarm_.Store(base::Time());
    return false;
  }
  bool gaveUp = false;
  if (!lossTime_.Load().IsZero()) {
    base::Time now = clock_.Now();
    std::vector<protocol::Packet> lost = detectLostPackets(now);
    if (auto* ev = batched(); ev && !lost.empty()) {
      ev->OnCongestionEvent(packetHistory_.Bytes(), now, {}, lost);
    }
    // If this stayed set, the update at the end would arm the alarm with the same past time again.
    lossTime_.Store(base::Time());
  } else if (tlpCount_.Load() < kMaxTailLossProbes) {
    // Relies on the check at the top of the method for a history that is not empty.
    queueRTO(packetHistory_.Back());
    tlpCount_.Add(1);
  } else {
    bool giveUp = false;
    if (onRTOCallback_) {
      // The count is passed before it is raised, so the first time-out reports 0. Without a
      // callback the handler does not give up and keeps queueing two packets per time-out.
      giveUp = onRTOCallback_(lastRetransmittablePacketSentTime_.Load(), rtoCount_.Load());
    }
    if (giveUp) {
      // Bounded by the history's length when the give-up began.
      size_t n = packetHistory_.Len();
      for (size_t i = 0; i < n && !packetHistory_.Empty(); ++i) queueRTO(packetHistory_.Front());
      congestion_->OnRetransmissionTimeout(true);
      // The increment below also runs on this path, so the count ends up as 1 and the next
      // time-out is already doubled. With tlpCount_ at 0, probes come first again.
      rtoCount_.Store(0);
      tlpCount_.Store(0);
      gaveUp = true;
    } else {
      // Each queueRTO removes the front, so the second pass takes the next oldest. The Empty test
      // covers a history with a single record.
      for (int i = 0; i < 2 && !packetHistory_.Empty(); ++i) queueRTO(packetHistory_.Front());
      congestion_->OnRetransmissionTimeout(true);
    }
    // Raised before ComputeRTOTimeout is called, so the new count sets the wait. With a 200 ms
    // delay, successive time-outs are followed by waits of 400, 800 and again 800 ms.
    rtoCount_.Add(1);
    // The next time-out is counted from this one, backed off: an alarm left in the past would
    // run another time-out at every service of the path timer and fill the link with copies.
    rtoAlarm_ = clock_.Now() + std::max(ComputeRTOTimeout(), kMinRTOTimeout);
    alarm_.Store(rtoAlarm_);
    // Otherwise the update below could compute a deadline from the last send time and replace the
    // one just stored.
    enterRTO_ = false;
  }
  updateLossDetectionAlarm();
  refreshWindow();
  return gaveUp;
}

// ---- retransmission queue and reinjection list ----

void SentPacketHandlerImpl::addReinject(const Packet& p) {
  // A full list drops its oldest packet to make room, so a new packet is always accepted.
  if (reinjectQueue_.Len() >= kMaxReinjectPackets) reinjectQueue_.Remove(reinjectQueue_.Front());
  reinjectQueue_.PushBack(p);
  reinjectLen_.Store(reinjectQueue_.Len());
}

void SentPacketHandlerImpl::GarbageReinjectPackets() {
  base::Time now = clock_.Now();
  size_t n = reinjectQueue_.Len();
  PacketElementPtr e = reinjectQueue_.Front();
  for (size_t i = 0; i < n && e; ++i) {
    // The successor is read before the removal, since a removed element can no longer be relied on
    // to lead to it. A packet exactly one second old is kept.
    PacketElementPtr next = e->Next();
    if (now - e->Value.SendTime > kReinjectMaxAge) reinjectQueue_.Remove(e);
    e = next;
  }
  reinjectLen_.Store(reinjectQueue_.Len());
}

// Leaves latestReinject_ as it is, so HasSentPackets can stay true with an empty list.
void SentPacketHandlerImpl::CleanReinjectPackets() {
  reinjectQueue_.Init();
  reinjectLen_.Store(0);
}

// Drops the records without telling the controller and without counting them as losses. Use
// SetInflightAsLost when the packets must be sent again.
void SentPacketHandlerImpl::CleanInflightPackets() {
  retransmissionQueue_.clear();
  retransmissionQueueLen_.Store(0);
  packetHistory_.Clear();
  rtoCount_.Store(0);
  tlpCount_.Store(0);
  probedUnanswered_ = 0;
}

std::optional<Packet> SentPacketHandlerImpl::DequeuePacketForRetransmission() {
  if (retransmissionQueue_.empty()) return std::nullopt;
  Packet p = std::move(retransmissionQueue_.front());
  retransmissionQueue_.pop_front();
  retransmissionQueueLen_.Store(retransmissionQueue_.size());
  // Counted when a packet is taken out, not when it is queued, so a packet still waiting or thrown
  // away by CleanInflightPackets is not included.
  retransmissions_.Add(1);
  return p;
}

void SentPacketHandlerImpl::DuplicatePacket(Packet p) {
  retransmissionQueue_.push_back(std::move(p));
  retransmissionQueueLen_.Store(retransmissionQueue_.size());
}

// Returns copies, in the order retransmission queue, reinjection list, history. A later
// MarkInflightRequeued does not reach copies already handed out.
InflightPackets SentPacketHandlerImpl::GetInflightPackets() const {
  InflightPackets out;
  out.retransmissionQueueLen = static_cast<int64_t>(retransmissionQueue_.size());
  out.historyLen = static_cast<int64_t>(packetHistory_.Len());
  out.reinjectLen = static_cast<int64_t>(reinjectQueue_.Len());
  out.packets.reserve(retransmissionQueue_.size() + packetHistory_.Len() + reinjectQueue_.Len());
  for (const auto& p : retransmissionQueue_) out.packets.push_back(p);
  for (const PacketList* l : {&reinjectQueue_, &packetHistory_.List()}) {
    size_t n = l->Len();
    PacketElementPtr e = l->Front();
    for (size_t i = 0; i < n && e; ++i, e = e->Next()) out.packets.push_back(e->Value);
  }
  return out;
}

void SentPacketHandlerImpl::MarkInflightRequeued() {
  for (auto& p : retransmissionQueue_) p.Requeued = true;
  // The lists hand out shared element handles, through which a record may change in place.
  const PacketList* lists[] = {&reinjectQueue_, &packetHistory_.List()};
  for (const PacketList* l : lists) {
    size_t n = l->Len();
    PacketElementPtr e = l->Front();
    for (size_t i = 0; i < n && e; ++i, e = e->Next()) e->Value.Requeued = true;
  }
}

// Empties the history oldest first. Every pass must take the front element out; the bound n ends
// the loop even if one does not.
void SentPacketHandlerImpl::SetInflightAsLost() {
  // The path is failed as a whole: what probes moved away no longer asks for an answer.
  probedUnanswered_ = 0;
  std::vector<PacketNumber> numbers;
  std::vector<protocol::Packet> lost;
  bool isBatched = batched() != nullptr;
  size_t n = packetHistory_.Len();
  for (size_t i = 0; i < n && !packetHistory_.Empty(); ++i) {
    PacketElementPtr e = packetHistory_.Front();
    Packet p = e->Value;
    losses_.Add(1);
    numbers.push_back(p.PacketNumber);
    queuePacketForRetransmission(e);
    // A batched controller gets one event after the loop, with the bytes left once all packets are
    // gone. Other controllers get one call per packet with a falling byte count. An empty history
    // produces no event.
    if (isBatched) {
      lost.push_back(p.ToPacket());
    } else {
      congestion_->OnPacketLost(p.PacketNumber, p.Length, packetHistory_.Bytes());
    }
  }
  utils::Debugf1("SetInflightAsLost, lostPackets:%v", numbers);
  if (auto* ev = batched(); ev && !lost.empty()) {
    ev->OnCongestionEvent(packetHistory_.Bytes(), clock_.Now(), {}, lost);
  }
  refreshWindow();
}

// ---- send gate and STOP_WAITING ----

bool SentPacketHandlerImpl::SendingAllowed(bool ignoreWindow, int limit) {
  ByteCount window = congestion_->GetCongestionWindow();
  ByteCount inFlight = packetHistory_.Bytes();
  // The comparison is strict, so a path with exactly a full window in flight may send one more
  // packet.
  bool windowLimited = !disableCongestion_ && !ignoreWindow && inFlight > window;
  size_t retrans = retransmissionQueue_.size();
  size_t tracked = retrans + packetHistory_.Len();
  if (windowLimited) {
    congestionLimits_.Add(1);
    utils::Debugf2(
        "Congestion limited: bytes in flight %d, window %d, tracked packets %d (retrans %d)",
        inFlight, window, tracked, retrans);
  }
  bool belowLimit = limit > 0 && tracked < static_cast<size_t>(limit);
  // Waiting retransmissions pass a full window, but not the packet limit. With 12000 bytes in
  // flight, a window of 10000 and 13 of 100 tracked packets, sending is allowed if one of them is
  // queued for retransmission and refused if none is. A limit of zero or less refuses everything.
  return belowLimit && (!windowLimited || retrans > 0);
}

bool SentPacketHandlerImpl::HasTooManyOutstanding(int limit) const {
  size_t tracked = retransmissionQueue_.size() + packetHistory_.Len();
  return limit <= 0 || tracked >= static_cast<size_t>(limit);
}

std::shared_ptr<wire::StopWaitingFrame> SentPacketHandlerImpl::GetStopWaitingFrame(bool force) {
  // A new frame object is made each time the least unacked number grows, so a frame handed out
  // earlier keeps its value. If there is no progress the result is null, unless force asks for the
  // last frame again.
  if (nextLeastUnacked_ > largestLeastUnackedSent_) {
    largestLeastUnackedSent_ = nextLeastUnacked_;
    lastStopWaitingFrame_ = std::make_shared<wire::StopWaitingFrame>();
    lastStopWaitingFrame_->LeastUnacked = nextLeastUnacked_;
    return lastStopWaitingFrame_;
  }
  if (!force) return nullptr;
  if (!lastStopWaitingFrame_) {
    lastStopWaitingFrame_ = std::make_shared<wire::StopWaitingFrame>();
    lastStopWaitingFrame_->LeastUnacked = nextLeastUnacked_;
  }
  return lastStopWaitingFrame_;
}

// ---- forwarding and statistics ----

PacketNumber SentPacketHandlerImpl::GetLeastUnacked() const {
  // The history is ordered by packet number, so its front is the lowest one outstanding. If it is
  // empty, everything up to largest acked is settled and the next number is returned.
  auto front = packetHistory_.Front();
  return front ? front->Value.PacketNumber : largestAcked_.Load() + 1;
}

bool SentPacketHandlerImpl::HasSentPackets() const {
  return !packetHistory_.Empty() || latestReinject_.Load() > 0;
}

void SentPacketHandlerImpl::FreeBandwidthSampler() { congestion_->FreeBandwidthSampler(); }

congestion::Bandwidth SentPacketHandlerImpl::GetBandwidthEstimate() const {
  return congestion_->BandwidthEstimate();
}

std::string SentPacketHandlerImpl::GetCongestionInfo() const {
  return congestion_->GetCongestionInfo();
}

ByteCount SentPacketHandlerImpl::GetCongestionWindow() const {
  return congestion_->GetCongestionWindow();
}

bool SentPacketHandlerImpl::HasPacingBudget(base::Time now) const {
  return congestion_->HasPacingBudget(now);
}

base::Time SentPacketHandlerImpl::TimeUntilSend() const {
  return congestion_->TimeUntilSend(packetHistory_.Bytes());
}

void SentPacketHandlerImpl::SetFromConfig(const protocol::OptionSwitches& config,
                                      protocol::Perspective perspective) {
  congestion_->SetFromConfig(congestion::CongestionOptions::FromLookup([&](std::string_view name) {
    return config.HasClientRequestedIndependentOption(std::string(name), perspective);
  }));
  // The options may have changed the controller's window, so the reported copy is taken again.
  refreshWindow();
}

void SentPacketHandlerImpl::ResetLossRateStats() {
  latestSend_.Store(0);
  latestLoss_.Store(0);
}

LossRateStats SentPacketHandlerImpl::GetLossRateStats() const {
  return {latestSend_.Load(), latestLoss_.Load()};
}

LossTimes SentPacketHandlerImpl::GetLossTime() const {
  // The first value is the last loss time that armed the alarm and outlives the clearing in
  // OnAlarm; the second is the pending one, zero when there is none.
  return {lastLossAlarm_.Load(), lossTime_.Load()};
}

SentStatistics SentPacketHandlerImpl::GetStatistics() const {
  // Filled by position: the order here must match the member order of SentStatistics, and swapping
  // two counters would still compile.
  return {packets_.Load(),       retransmissions_.Load(), losses_.Load(),
          traffics_.Load(),      datagramPackets_.Load(), datagramTraffics_.Load(),
          streamPackets_.Load(), streamTraffics_.Load()};
}

DebugSentPacket SentPacketHandlerImpl::GetDebugStatistics() const {
  DebugSentPacket d;
  d.Packets = packets_.Load();
  d.Traffics = traffics_.Load();
  d.DatagramPackets = datagramPackets_.Load();
  d.Retransmissions = retransmissions_.Load();
  d.Losses = losses_.Load();
  d.RtoCount = rtoCount_.Load();
  d.TlpCount = tlpCount_.Load();
  d.BytesInFlight = packetHistory_.Bytes();
  d.CongestionLimits = congestionLimits_.Load();
  d.CongestionWindows = congestionWindow_.Load();
  d.RetansQueueLen = static_cast<int64_t>(retransmissionQueueLen_.Load());
  d.HistoryPackets = static_cast<int64_t>(packetHistory_.Len());
  // The same sum that SendingAllowed and HasTooManyOutstanding compare with the limit; packets
  // waiting for reinjection are not part of it.
  d.TrackedPackets = d.RetansQueueLen + d.HistoryPackets;
  d.ReinjectPackets = static_cast<int64_t>(reinjectLen_.Load());
  d.LatestReinject = latestReinject_.Load();
  return d;
}

}  // namespace quic::ackhandler
