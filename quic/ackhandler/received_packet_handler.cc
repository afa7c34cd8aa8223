// The receive side of one path: the received ranges, and when to acknowledge. An ACK goes
// out at once for the first packet, for one that fills a gap, and after 2 retransmittable
// packets (10 after decimation starts at packet 100); otherwise an alarm waits up to 25 ms
// (a quarter of the minimum RTT after decimation), brought forward to minRTT/8 when the
// newest range began after the last ACK and holds at most 4 packets, so the sender hears of
// a fresh gap quickly.
#include "quic/ackhandler/received_packet_handler.h"

#include <algorithm>
#include <optional>

namespace quic::ackhandler {

using base::Duration;
using base::Time;
using protocol::ByteCount;
using protocol::PacketNumber;

namespace {

// Below this packet number every second retransmittable packet is acknowledged at once.
constexpr PacketNumber kMinReceivedBeforeAckDecimation = 100;
// Both thresholds count retransmittable packets since the last ACK was taken, not packet numbers.
constexpr int64_t kRetransmittablePacketsBeforeAck = 2;
constexpr int64_t kMaxPacketsBeforeAck = 10;
// A new gap at the top smaller than this is acknowledged after an eighth of the min RTT.
constexpr PacketNumber kMaxNewMissingRange = 4;

// A statistics counter for one writer and many readers. Add is a separate load and store, so two
// threads adding at once could lose an amount; readers on other threads still see whole values.
class ReceivedCounter {
 public:
  void Add(uint64_t v) {
    v_.store(v_.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// ReceivedPacket records a number and leaves the decision in ack_queued_ (due now) or ack_alarm_
// (due later); GetAckFrame consumes both. The atomics mirror state for statistics readers, who
// must not touch history_.
class ReceivedPacketHandlerImpl final : public ReceivedPacketHandler {
 public:
  ReceivedPacketHandlerImpl(base::Clock& clock, std::shared_ptr<congestion::RTTStats> rtt)
      : clock_(clock), rtt_(std::move(rtt)) {}

  std::shared_ptr<wire::AckFrame> GetAckFrame() override { return GetAckFrame(clock_.Now()); }

  std::shared_ptr<wire::AckFrame> GetAckFrame(Time now) override {
    // An alarm equal to `now` is already due.
    if (!ack_queued_ && (ack_alarm_.IsZero() || ack_alarm_.After(now))) return nullptr;
    auto ranges = history_.GetAckRanges();
    // Leaves before the reset below, so a queued ACK stays queued until something is recorded
    // again.
    if (ranges.empty()) return nullptr;
    auto ack = std::make_shared<wire::AckFrame>();
    ack->LargestAcked = largest_observed_;
    // Ranges come highest first, so the last one holds the lowest number; it must be read before
    // the move below. Packets 1-3 and 6-8 give largest 8, lowest 1 and two ranges, while a single
    // range is described by the two bounds alone.
    ack->LowestAcked = ranges.back().First;
    ack->PacketReceivedTime = largest_observed_time_;
    if (ranges.size() > 1) ack->AckRanges = std::move(ranges);
    // A copy: the caller fills in the path and may change the frame it was given.
    last_ack_ = *ack;
    ack_alarm_ = Time();
    ack_queued_ = false;
    packets_since_ack_ = 0;
    retransmittable_since_ack_ = 0;
    return ack;
  }

  Time GetAlarmTimeout() const override { return ack_alarm_; }

  // Reads the history without consuming the ACK state, so a pending ACK stays due.
  std::shared_ptr<wire::ClosePathFrame> GetClosePathFrame() const override {
    auto ranges = history_.GetAckRanges();
    if (ranges.empty()) return nullptr;
    auto f = std::make_shared<wire::ClosePathFrame>();
    f->LargestAcked = largest_observed_;
    f->LowestAcked = ranges.back().First;
    if (ranges.size() > 1) f->AckRanges = std::move(ranges);
    return f;
  }

  DebugReceiveStats GetDebugStatistics() const override {
    DebugReceiveStats s;
    s.PacketHistory = history_len_.load(std::memory_order_relaxed);
    s.OutstandingCnt = outstanding_.load(std::memory_order_relaxed);
    s.LowerLimit = lower_limit_.load(std::memory_order_relaxed);
    s.LargestObserved = largest_observed_pub_.load(std::memory_order_relaxed);
    return s;
  }

  ReceiveStatistics GetStatistics() const override {
    // Positional and all of one type: a swapped pair would compile unnoticed, so the order must
    // follow ReceiveStatistics.
    return {packets_.Get(),           traffics_.Get(),       datagram_packets_.Get(),
            datagram_traffics_.Get(), stream_packets_.Get(), stream_traffics_.Get()};
  }

  base::Error ReceivedDatagramPacket(ByteCount size, uint8_t kind) override {
    packets_.Add(1);
    traffics_.Add(size);
    // Any other kind, stream included, adds to the totals only.
    if (kind == kPacketKindDatagram) {
      datagram_packets_.Add(1);
      datagram_traffics_.Add(size);
    }
    return {};
  }

  base::Error ReceivedPacket(PacketNumber pn, ByteCount size, bool retransmittable,
                             uint8_t kind) override {
    if (pn == 0) return base::Error::New(kInvalidPacketNumberText);
    packets_.Add(1);
    traffics_.Add(size);
    if (kind == kPacketKindStream) {
      stream_packets_.Add(1);
      stream_traffics_.Add(size);
    } else if (kind == kPacketKindDatagram) {
      datagram_packets_.Add(1);
      datagram_traffics_.Add(size);
    }
    Time now = clock_.Now();
    PacketNumber lower = lower_limit_.load(std::memory_order_relaxed);
    // True for a number the last ACK left out below its largest: after an ACK of 1 and 3-4, packet
    // 2 qualifies.
    bool was_missing = last_ack_.has_value() && pn >= lower && pn < last_ack_->LargestAcked &&
                       !last_ack_->AcksPacket(pn);
    // A late or repeated packet leaves the time alone, so the ACK reports when the largest number
    // first arrived.
    if (pn > largest_observed_) {
      largest_observed_ = pn;
      largest_observed_time_ = now;
      largest_observed_pub_.store(pn, std::memory_order_relaxed);
    }
    // Already counted, and possibly the new largest, but neither recorded nor a reason to
    // acknowledge.
    if (pn <= lower) return {};
    history_.ReceivedPacket(pn);
    Publish();
    MaybeQueueAck(pn, now, retransmittable, was_missing);
    return {};
  }

  bool IsDuplicate(PacketNumber pn) const override {
    // The limit is tested as well because the history has dropped those numbers. Ask before
    // ReceivedPacket, which records the number and makes the answer true.
    return pn <= lower_limit_.load(std::memory_order_relaxed) || history_.Contains(pn);
  }

  void SetLowerLimit(PacketNumber pn) override {
    lower_limit_.store(pn, std::memory_order_relaxed);
    history_.DeleteUpTo(pn);
    Publish();
  }

 private:
  void Publish() {
    history_len_.store(history_.Len(), std::memory_order_relaxed);
    outstanding_.store(history_.OutstandingCnt(), std::memory_order_relaxed);
  }

  void MaybeQueueAck(PacketNumber pn, Time now, bool retransmittable, bool was_missing) {
    ++packets_since_ack_;
    if (retransmittable) ++retransmittable_since_ack_;
    // Until a first ACK is taken, every recorded packet queues one, retransmittable or not.
    if (!last_ack_.has_value()) {
      ack_queued_ = true;
      return;
    }
    if (was_missing) ack_queued_ = true;
    if (!ack_queued_ && retransmittable) {
      // A zero minimum puts the alarms derived from it at `now`.
      Duration min_rtt = rtt_ != nullptr ? rtt_->MinRTT() : Duration();
      // Packet 100 itself still takes this branch.
      if (pn <= kMinReceivedBeforeAckDecimation) {
        if (retransmittable_since_ack_ >= kRetransmittablePacketsBeforeAck) {
          ack_queued_ = true;
        } else if (ack_alarm_.IsZero()) {
          ack_alarm_ = now + kAckSendDelay;
        }
      } else {
        if (retransmittable_since_ack_ >= kMaxPacketsBeforeAck) {
          ack_queued_ = true;
        } else if (ack_alarm_.IsZero()) {
          // A minimum RTT of 40 ms gives 10 ms; 200 ms would give 50 and is capped at 25.
          ack_alarm_ = now + std::min(min_rtt / 4, kAckSendDelay);
        }
      }
      auto top = history_.HighestRange();
      // With 1-100 acknowledged, packet 105 forms the top range [105, 105], of size 1; at a 40 ms
      // minimum RTT the alarm moves from 10 ms to 5. A range starting exactly at the last largest
      // also qualifies.
      if (top.Start >= last_ack_->LargestAcked && top.End - top.Start + 1 <= kMaxNewMissingRange) {
        Time t = now + min_rtt / 8;
        if (ack_alarm_.IsZero() || ack_alarm_.After(t)) ack_alarm_ = t;
      }
    }
    // Also clears an alarm set just above. A zero alarm therefore doesn't mean that no ACK is due.
    if (ack_queued_) ack_alarm_ = Time();
  }

  // Held by reference, so the clock must outlive the handler.
  base::Clock& clock_;
  std::shared_ptr<congestion::RTTStats> rtt_;
  ReceivedPacketHistory history_;
  PacketNumber largest_observed_ = 0;
  Time largest_observed_time_;
  bool ack_queued_ = false;
  Time ack_alarm_;
  // Empty until the first ACK is taken; afterwards the reference for spotting filled gaps and new
  // top ranges.
  std::optional<wire::AckFrame> last_ack_;
  int64_t packets_since_ack_ = 0;
  int64_t retransmittable_since_ack_ = 0;

  std::atomic<PacketNumber> lower_limit_{0};
  std::atomic<PacketNumber> largest_observed_pub_{0};
  std::atomic<uint64_t> history_len_{0};
  std::atomic<uint64_t> outstanding_{0};
  ReceivedCounter packets_, traffics_, datagram_packets_, datagram_traffics_, stream_packets_,
      stream_traffics_;
};

}  // namespace

std::unique_ptr<ReceivedPacketHandler> NewReceivedPacketHandler(
    base::Clock& clock, std::shared_ptr<congestion::RTTStats> rtt_stats) {
  return std::make_unique<ReceivedPacketHandlerImpl>(clock, std::move(rtt_stats));
}

}  // namespace quic::ackhandler
