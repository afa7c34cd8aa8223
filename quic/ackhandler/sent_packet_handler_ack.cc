// Recording sends, processing ACK and CLOSE_PATH frames, and time-threshold loss detection.
// Every newly acknowledged record gives an RTT sample; a record is lost once it is older
// than max(srtt, latest RTT) scaled by the reordering fraction plus 4 deviations (never
// below the path's minimum delay until lost), and the walk stops at the first
// retransmittable record above the largest acknowledged, so only packets the peer has
// visibly skipped are judged by time.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "quic/ackhandler/sent_packet_handler_impl.h"
#include "quic/qerr/errors.h"

namespace quic::ackhandler {

namespace {

constexpr ByteCount kIPUDPOverhead = protocol::DatagramHeaderOverhead;

// Looks at the first frame only: a packet whose stream frame comes second counts as neither stream
// nor datagram traffic.
bool FirstIs(const FrameList& frames, bool stream) {
  if (frames.empty() || !frames.front()) return false;
  wire::FrameKind want = stream ? wire::FrameKind::kStream : wire::FrameKind::kDatagramFlow;
  return frames.front()->Kind() == want;
}

bool InRanges(const std::vector<wire::AckRange>& ranges, PacketNumber pn) {
  for (const auto& r : ranges) {
    if (pn >= r.First && pn <= r.Last) return true;
  }
  return false;
}

}  // namespace

// Numbers below the oldest outstanding record have nothing left to acknowledge: with 5 and 7 in
// the history the result is 4. An empty history falls back to the largest acknowledged number.
PacketNumber SentPacketHandlerImpl::largestInOrderAcked() const {
  auto front = packetHistory_.Front();
  return front ? front->Value.PacketNumber - 1 : largestAcked_.Load();
}

// Both checks come before any state changes, so a refused packet leaves the counters, the history
// and the controller untouched.
base::Error SentPacketHandlerImpl::SentPacket(Packet p, base::Time now) {
  if (p.PacketNumber <= lastSentPacketNumber_) {
    return base::Error::New("Already sent a packet with a higher packet number");
  }
  if (packetHistory_.Len() + retransmissionQueue_.size() + 1 > kMaxTrackedSentPackets) {
    return base::Error::New("Too many outstanding non-acked and non-retransmitted packets");
  }
  return recordPacket(std::move(p), now);
}

base::Error SentPacketHandlerImpl::recordPacket(Packet p, base::Time now) {
  updateLossDetectionAlarm();

  // Only the newest few skipped numbers are kept, so only those are walked: a far jump in
  // packet numbers costs no more than a small one.
  PacketNumber first = lastSentPacketNumber_ + 1;
  // p.PacketNumber is at least first, so the subtraction cannot wrap. After 5, sending 100 gives
  // first = 6 and a distance of 94, so the walk covers only 90 to 99.
  if (p.PacketNumber - first > kMaxSkippedPackets) first = p.PacketNumber - kMaxSkippedPackets;
  for (PacketNumber pn = first; pn < p.PacketNumber; ++pn) {
    skippedPackets_.push_back(pn);
    if (skippedPackets_.size() > kMaxSkippedPackets) skippedPackets_.pop_front();
  }

  lastSentPacketNumber_ = p.PacketNumber;
  packets_.Add(1);
  traffics_.Add(p.Length + kIPUDPOverhead);
  latestSend_.Add(1);
  // The kind must be read before the strip below, which can change the frame list.
  if (FirstIs(p.Frames, true)) {
    streamPackets_.Add(1);
    streamTraffics_.Add(p.Length + kIPUDPOverhead);
  } else if (FirstIs(p.Frames, false)) {
    datagramPackets_.Add(1);
    datagramTraffics_.Add(p.Length + kIPUDPOverhead);
  }

  if (stripNonRetransmittableFrames(p.Frames)) {
    lastSentTime_.Store(now);
    lastRetransmittablePacketSentTime_.Store(now);
  }
  // Decided by what the strip left. A packet with no frames left never enters the history, so it
  // gives no RTT sample and is never declared lost, but the controller still hears of it with kept
  // = false.
  bool kept = !p.Frames.empty();
  // Copied out because p is moved into the history before the controller call needs them.
  PacketNumber pn = p.PacketNumber;
  ByteCount length = p.Length;
  // The controller's "nothing in flight" checks (a fresh delivery interval, leaving
  // quiescence) need the value before this packet.
  ByteCount priorInFlight = packetHistory_.Bytes();
  if (kept) {
    // RTT samples and the loss age are both measured from this stamp.
    p.SendTime = now;
    packetHistory_.PushBack(std::move(p));
    numNonRetransmittablePackets_ = 0;
  } else {
    ++numNonRetransmittablePackets_;
  }
  congestion_->OnPacketSent(now, priorInFlight, pn, length, kept);
  refreshWindow();
  return {};
}

// Without the track bit only the counters and perhaps the last send time change; neither the
// history nor the controller sees the packet.
base::Error SentPacketHandlerImpl::SentDatagramPacket(Packet p) {
  if (p.PacketFlags & PacketFlagTrack) {
    // Stamped before the checks of SentPacket, as the path's fast-switching alarm expects.
    const base::Time now = clock_.Now();
    lastDatagramSentTime_.Store(now);
    return SentPacket(std::move(p), now);
  }
  packets_.Add(1);
  traffics_.Add(p.Length + kIPUDPOverhead);
  if (FirstIs(p.Frames, false)) {
    datagramPackets_.Add(1);
    datagramTraffics_.Add(p.Length + kIPUDPOverhead);
  }
  for (const auto& f : p.Frames) {
    if (f && IsLastSendTimeFrame(*f)) {
      lastSentTime_.Store(clock_.Now());
      break;
    }
  }
  return {};
}

// An acknowledged number that was skipped proves the peer claims a packet never sent. With 7
// skipped, an ACK of 5 to 10 fails if it has no ranges, since that means all of 5 to 10, but
// passes with ranges {9,10} and {5,6}, where 7 is in the gap.
base::Error SentPacketHandlerImpl::checkSkipped(const AckedRanges& a) const {
  for (PacketNumber s : skippedPackets_) {
    if (s < a.lowest || s > a.largest) continue;
    if (a.ranges->empty() || InRanges(*a.ranges, s)) {
      return qerr::Error(qerr::InvalidAckData, "Received an ACK for a skipped packet number");
    }
  }
  return {};
}

void SentPacketHandlerImpl::dropSkippedUpTo(PacketNumber pn) {
  std::erase_if(skippedPackets_, [pn](PacketNumber s) { return s <= pn; });
}

// Walks the ascending history and the ranges together in one pass, only collecting elements, so an
// error leaves the history whole. For ranges {9,10} and {5,6} and a history of 5, 7, 9, it takes
// 5, moves the cursor up at 7 and finds a gap, then takes 9.
base::Error SentPacketHandlerImpl::determineNewlyAckedPackets(
    const AckedRanges& a, bool closePath, std::vector<PacketElementPtr>& out) const {
  const auto& ranges = *a.ranges;
  // Ranges are highest first: the cursor starts at the lowest and moves up.
  size_t idx = ranges.empty() ? 0 : ranges.size() - 1;
  size_t n = packetHistory_.Len();
  PacketElementPtr e = packetHistory_.Front();
  for (size_t i = 0; i < n && e; ++i, e = e->Next()) {
    PacketNumber pn = e->Value.PacketNumber;
    if (pn < a.lowest) continue;
    if (pn > a.largest) break;
    if (ranges.empty()) {
      out.push_back(e);
      continue;
    }
    while (pn > ranges[idx].Last && idx > 0) --idx;
    const wire::AckRange& r = ranges[idx];
    if (pn < r.First) continue;  // a gap
    // The cursor moves up while it can, so this is reached only at the highest range, when the
    // frame's largest number lies above that range's end.
    if (pn > r.Last) {
      std::string text = base::Sprintf(
          "BUG: ackhandler would have acked wrong packet 0x%x, while evaluating range 0x%x -> "
          "0x%x",
          pn, r.First, r.Last);
      if (closePath) text += " with ClosePath frame";
      return base::Error::New(std::move(text));
    }
    out.push_back(e);
  }
  return {};
}

// Takes the record out of the history first, so the byte count given to an unbatched controller no
// longer includes it. With a batch the controller is not called here; the caller must pass the
// batch on. Either way an acknowledgement resets the time-out and probe counts.
void SentPacketHandlerImpl::onPacketAcked(const PacketElementPtr& e,
                                      std::vector<protocol::Packet>* batch) {
  Packet p = packetHistory_.Remove(e);
  rtoCount_.Store(0);
  tlpCount_.Store(0);
  if (batch) {
    batch->push_back(p.ToPacket());
  } else {
    congestion_->OnPacketAcked(p.PacketNumber, p.Length, packetHistory_.Bytes());
  }
}

base::Error SentPacketHandlerImpl::ReceivedAck(const wire::AckFrame& frame, PacketNumber carrier,
                                           base::Time rcvTime) {
  if (frame.LargestAcked > lastSentPacketNumber_) {
    return qerr::Error(qerr::InvalidAckData,
                       base::Sprintf("Received ACK %d more than sent packet number %d",
                                     frame.LargestAcked, lastSentPacketNumber_));
  }
  if (carrier <= largestReceivedPacketWithAck_) {
    return base::Error::New("SentPacketHandler: Duplicate or out-of-order ACK");
  }
  // Stored before the ranges are checked, so a frame rejected further down still uses up its
  // carrier number.
  largestReceivedPacketWithAck_ = carrier;
  // Without any sample, every packet on a path slower than the minimum delay until lost is
  // declared lost before its ACK arrives, and no sample would ever come: a late ACK of such
  // a packet gives the first one.
  if (rttStats_->SmoothedRTT().IsZero()) {
    for (const auto& [pn, sent] : lostBeforeFirstSample_) {
      if (pn == frame.LargestAcked) {
        rttStats_->UpdateRTT(rcvTime - sent, frame.DelayTime, clock_.Now());
        break;
      }
    }
  }
  if (!rttStats_->SmoothedRTT().IsZero()) lostBeforeFirstSample_.clear();
  // Comes before the early return below, so an ACK that brings nothing new still counts as an
  // answer to a probe.
  if (frame.LargestAcked >= probedUnanswered_) probedUnanswered_ = 0;
  // With 8 as the oldest outstanding packet, an ACK up to 7 has nothing to remove and is accepted
  // without further work.
  if (frame.LargestAcked <= largestInOrderAcked()) return {};
  largestAcked_.Store(frame.LargestAcked);
  // The samples of one ACK arrived together: one clock reading serves them all.
  const base::Time now = clock_.Now();

  AckedRanges a{frame.LargestAcked, frame.LowestAcked, &frame.AckRanges};
  if (auto err = checkSkipped(a)) return err;

  {
    size_t n = packetHistory_.Len();
    PacketElementPtr e = packetHistory_.Front();
    for (size_t i = 0; i < n && e; ++i, e = e->Next()) {
      PacketNumber pn = e->Value.PacketNumber;
      // The history ascends, so passing the largest number means its record has already gone and
      // gives no sample here.
      if (pn > frame.LargestAcked) break;
      if (pn == frame.LargestAcked) {
        rttStats_->UpdateRTT(rcvTime - e->Value.SendTime, frame.DelayTime, now);
        congestion_->MaybeExitSlowStart();
        break;
      }
    }
  }

  std::vector<PacketElementPtr> acked;
  if (auto err = determineNewlyAckedPackets(a, false, acked)) return err;

  // Read before the loop removes anything, because the batched controller is told the bytes in
  // flight before this ACK.
  ByteCount prior = packetHistory_.Bytes();
  bool isBatched = batched() != nullptr;
  std::vector<protocol::Packet> ackedBatch;
  for (const auto& e : acked) {
    // The largest was sampled above and must not count twice. The others are sampled before
    // onPacketAcked removes their records.
    if (e->Value.PacketNumber != frame.LargestAcked) {
      rttStats_->UpdateRTT(rcvTime - e->Value.SendTime, frame.DelayTime, now);
    }
    onPacketAcked(e, isBatched ? &ackedBatch : nullptr);
  }

  // detectLostPackets sets the loss time only while it is zero, so the old deadline has to be
  // cleared for a new one to be taken.
  lossTime_.Store(base::Time());
  lastAckTime_.Store(rcvTime);
  // Ages are measured at the ACK's receive time, not at the clock reading used for the RTT
  // updates.
  std::vector<protocol::Packet> lost = detectLostPackets(rcvTime);
  if (auto* ev = batched()) ev->OnCongestionEvent(prior, rcvTime, ackedBatch, lost);
  updateLossDetectionAlarm();
  // Has to follow the removals above: each acknowledged or lost packet that leaves the front of
  // the history can raise the in-order limit.
  dropSkippedUpTo(largestInOrderAcked());
  PacketNumber largest = largestAcked_.Load();
  if (largest >= nextLeastUnacked_) nextLeastUnacked_ = largest + 1;
  refreshWindow();
  return {};
}

// Handles the final acknowledgement of a path: it removes what the frame covers, then gives up the
// rest as lost. Unlike ReceivedAck it takes no RTT samples.
base::Error SentPacketHandlerImpl::ReceivedClosePath(const wire::ClosePathFrame& frame,
                                                 PacketNumber carrier, base::Time rcvTime) {
  if (frame.LargestAcked > lastSentPacketNumber_) {
    return qerr::Error(qerr::InvalidAckData, "Received ACK for an unsent package");
  }
  if (carrier <= largestReceivedPacketWithAck_) {
    return base::Error::New("SentPacketHandler: Duplicate or out-of-order ACK");
  }
  largestReceivedPacketWithAck_ = carrier;

  AckedRanges a{frame.LargestAcked, frame.LowestAcked, &frame.AckRanges};
  if (auto err = checkSkipped(a)) return err;

  std::vector<PacketElementPtr> acked;
  if (auto err = determineNewlyAckedPackets(a, true, acked)) return err;
  // A batched controller hears nothing of these acknowledgements.
  std::vector<protocol::Packet> ignored;
  bool isBatched = batched() != nullptr;
  for (const auto& e : acked) onPacketAcked(e, isBatched ? &ignored : nullptr);

  // Must come after the acknowledged records are removed, or they would be declared lost as well.
  SetInflightAsLost();
  dropSkippedUpTo(largestInOrderAcked());
  refreshWindow();
  return {};
}

// If the fraction were 1.5, a larger RTT of 100 ms and a deviation of 10 ms would give 150 + 40 =
// 190 ms.
base::Duration SentPacketHandlerImpl::delayUntilLost() const {
  const auto& rtt = *rttStats_;
  base::Duration maxRTT = std::max(rtt.SmoothedRTT(), rtt.LatestRTT());
  double scaled = std::trunc(rtt.TimeReorderingFraction() * static_cast<double>(maxRTT.Nanos()));
  // Out-of-range products (a huge or NaN fraction) saturate instead of converting wrongly.
  auto toDuration = [](double ns) {
    // A NaN fails the comparison, then fails ns > 0 as well, and so becomes a zero duration. The
    // limits lie just inside the int64_t range, which keeps the cast below defined.
    if (!(ns < 9.2e18)) return ns > 0 ? base::Duration::Max() : base::Duration();
    if (ns < -9.2e18) return base::Duration::Min();
    return base::Duration::Nanoseconds(static_cast<int64_t>(ns));
  };
  base::Duration x = toDuration(scaled) + rtt.MeanDeviation() * 4;
  // Past the maximum, the sum is replaced by 1.25 times the larger RTT, 125 ms for 100 ms; that
  // value is not compared with the maximum again.
  if (x > rtt.MaxDelayUntilFailed()) {
    x = toDuration(std::trunc(1.25 * static_cast<double>(maxRTT.Nanos())));
  }
  return std::max(rtt.MinDelayUntilLost(), x);
}

// Collects the lost elements first and removes them afterwards, so the walk never steps on from a
// removed one. The returned list is filled only for a batched controller, and the caller must
// report it; any other controller is told packet by packet here.
std::vector<protocol::Packet> SentPacketHandlerImpl::detectLostPackets(base::Time now) {
  base::Duration delay = delayUntilLost();
  PacketNumber largest = largestAcked_.Load();
  std::vector<PacketElementPtr> lost;
  size_t n = packetHistory_.Len();
  PacketElementPtr e = packetHistory_.Front();
  for (size_t i = 0; i < n && e; ++i, e = e->Next()) {
    const Packet& p = e->Value;
    // Before the first ACK largest is 0, so every record is judged by age. Records below
    // forward-secure encryption are judged by age even above the largest acknowledged.
    if (largest != 0 && p.PacketNumber > largest &&
        p.EncryptionLevel >= protocol::EncryptionForwardSecure && p.IsRetransmittable()) {
      break;
    }
    base::Duration since = now - p.SendTime;
    if (since > delay) {
      losses_.Add(1);
      latestLoss_.Add(1);
      lost.push_back(e);
    } else if (lossTime_.Load().IsZero()) {
      lossTime_.Store(now + (delay - since));
    }
  }
  std::vector<protocol::Packet> out;
  bool isBatched = batched() != nullptr;
  for (const auto& l : lost) {
    // Copied first because the queueing call takes the record out of the history, while the
    // controller still needs its number and length.
    Packet p = l->Value;
    queuePacketForRetransmission(l);
    if (isBatched) {
      out.push_back(p.ToPacket());
    } else {
      congestion_->OnPacketLost(p.PacketNumber, p.Length, packetHistory_.Bytes());
    }
  }
  return out;
}

void SentPacketHandlerImpl::DetectLostPackets() {
  base::Time now = clock_.Now();
  std::vector<protocol::Packet> lost = detectLostPackets(now);
  // A batched controller gets this event even when nothing was lost, with an empty list of
  // acknowledgements.
  if (auto* ev = batched()) ev->OnCongestionEvent(packetHistory_.Bytes(), now, {}, lost);
  updateLossDetectionAlarm();
  refreshWindow();
}

// Moves a record out of the history to one of three ends: the retransmission queue if its flag
// asks for it, otherwise the reinjection list, or nowhere when reinjection is disabled.
void SentPacketHandlerImpl::queuePacketForRetransmission(const PacketElementPtr& e) {
  Packet p = packetHistory_.Remove(e);
  if (rttStats_->SmoothedRTT().IsZero()) {
    // Keeps number and send time so that ReceivedAck can still take a first RTT sample from a late
    // ACK. At the limit the oldest entry makes room.
    if (lostBeforeFirstSample_.size() >= kMaxTrackedSentPackets) lostBeforeFirstSample_.pop_front();
    lostBeforeFirstSample_.emplace_back(p.PacketNumber, p.SendTime);
  }
  if (p.PacketFlags & PacketFlagRetransmit) {
    if (p.PacketNumber >= nextLeastUnacked_) nextLeastUnacked_ = p.PacketNumber + 1;
    retransmissionQueue_.push_back(std::move(p));
    // The length is held apart from the queue, so it has to be stored again after the push.
    retransmissionQueueLen_.Store(retransmissionQueue_.size());
  } else if (!disableReinject_) {
    latestReinject_.Add(1);
    addReinject(p);
  }
}

}  // namespace quic::ackhandler
