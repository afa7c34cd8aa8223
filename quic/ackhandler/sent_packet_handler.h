// The sent side of one path's loss recovery: which packets are outstanding, what the peer
// acknowledged, which packets are lost and where they go (retransmission queue or
// reinjection list), the loss-detection alarm with its tail-loss probes and retransmission
// time-out, the send gate and STOP_WAITING generation.
//
// Ownership and threads: one handler per path, owned by the path. Every operation runs on
// the session's event loop (or in path and scheduler code it calls); the handler has no lock
// and starts no task. The statistics getters (GetStatistics, GetLossRateStats,
// GetDebugStatistics, GetBytesInFlight and the time getters) may also be called from
// statistics tasks on other threads: they read relaxed atomics, each value whole.
//
// Units: byte counts in bytes, bandwidth in bits per second, times from the handler's clock
// (the zero time means unset, or "now" for TimeUntilSend).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/ackhandler/packet.h"
#include "quic/congestion/bandwidth.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"
#include "quic/internal/protocol/option_switches.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"

namespace quic::ackhandler {

// Limits of one handler.
inline constexpr size_t kMaxTrackedSentPackets = 4000;  // history + retransmission queue
inline constexpr size_t kMaxReinjectPackets = 1000;
inline constexpr int kDefaultMaxTrackedPackets = 2500;  // a path's default send-gate limit
inline constexpr size_t kMaxSkippedPackets = 10;
inline constexpr uint32_t kMaxTailLossProbes = 2;

// Figures for the path dumps.
struct DebugSentPacket {
  uint64_t Packets = 0;
  uint64_t Traffics = 0;
  uint64_t DatagramPackets = 0;
  uint64_t Retransmissions = 0;
  uint64_t Losses = 0;
  uint32_t RtoCount = 0;
  uint32_t TlpCount = 0;
  uint64_t BytesInFlight = 0;
  uint64_t CongestionLimits = 0;
  uint64_t CongestionWindows = 0;
  int64_t RetansQueueLen = 0;
  int64_t HistoryPackets = 0;
  int64_t TrackedPackets = 0;
  int64_t ReinjectPackets = 0;
  int64_t LatestReinject = 0;
};

// GetStatistics, in this order.
struct SentStatistics {
  uint64_t packets = 0;
  uint64_t retransmissions = 0;
  uint64_t losses = 0;
  uint64_t traffics = 0;
  uint64_t datagramPackets = 0;
  uint64_t datagramTraffics = 0;
  uint64_t streamPackets = 0;
  uint64_t streamTraffics = 0;
};

// GetInflightPackets: the three lengths, and the records of the retransmission queue, then
// the reinjection list, then the sent history, each in its order (copies; nothing removed).
struct InflightPackets {
  int64_t retransmissionQueueLen = 0;
  int64_t historyLen = 0;
  int64_t reinjectLen = 0;
  std::vector<Packet> packets;
};

// GetLossRateStats: sends and losses since the last ResetLossRateStats.
struct LossRateStats {
  uint64_t latestSend = 0;
  uint64_t latestLoss = 0;
};

// GetLossTime.
struct LossTimes {
  base::Time lastLossAlarm;
  base::Time lossTime;
};

// Asked by OnAlarm at a retransmission time-out with the last retransmittable send time and
// the RTO count; true means the path gives up and everything outstanding is re-queued. Runs
// synchronously inside OnAlarm and may change the path's state.
using RTOCallback = std::function<bool(base::Time lastRetransmittableSendTime, uint32_t rtoCount)>;

class SentPacketHandler {
 public:
  virtual ~SentPacketHandler() = default;

  // Empties the retransmission queue and the sent history, zeroes bytes in flight and the
  // TLP and RTO counts; the controller is not told.
  virtual void CleanInflightPackets() = 0;
  virtual void CleanReinjectPackets() = 0;
  // The oldest queued lost packet (first in, first out), counted as a retransmission.
  virtual std::optional<Packet> DequeuePacketForRetransmission() = 0;
  // Loss detection now (the path's ACK tick).
  virtual void DetectLostPackets() = 0;
  virtual void DisableReinject(bool disable) = 0;
  // Appends the record to the retransmission queue unchanged.
  virtual void DuplicatePacket(Packet p) = 0;
  virtual void FreeBandwidthSampler() = 0;
  // Drops reinjection records sent more than 1 s ago.
  virtual void GarbageReinjectPackets() = 0;
  // The loss-detection alarm; zero when unset. It may lie in the past.
  virtual base::Time GetAlarmTimeout() const = 0;
  virtual congestion::Bandwidth GetBandwidthEstimate() const = 0;
  virtual ByteCount GetBytesInFlight() const = 0;
  virtual std::string GetCongestionInfo() const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
  virtual DebugSentPacket GetDebugStatistics() const = 0;
  virtual InflightPackets GetInflightPackets() const = 0;
  virtual PacketNumber GetLargestAcked() const = 0;
  virtual base::Time GetLastAckTime() const = 0;
  virtual base::Time GetLastDatagramSendTime() const = 0;
  virtual base::Time GetLastRetransmittablePacketSendTime() const = 0;
  virtual base::Time GetLastSendTime() const = 0;
  // The oldest outstanding packet number, or LargestAcked + 1 with nothing outstanding.
  virtual PacketNumber GetLeastUnacked() const = 0;
  virtual LossRateStats GetLossRateStats() const = 0;
  virtual LossTimes GetLossTime() const = 0;
  virtual SentStatistics GetStatistics() const = 0;
  // A new STOP_WAITING when the least-unacked number rose since the last one; otherwise null,
  // or with `force` the last frame made (the same object; the packer fills in its packet
  // number and length).
  virtual std::shared_ptr<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) = 0;
  virtual base::Time GetTlpAlarmTimeout() const = 0;
  virtual bool HasInflightPackets() const = 0;
  // The controller's pacer has a datagram's budget at `now`.
  virtual bool HasPacingBudget(base::Time now) const = 0;
  // Something outstanding, or packets reinjected since the last ResetLatestReinject.
  virtual bool HasSentPackets() const = 0;
  // A tail-loss probe or time-out moved a packet off the history and no ACK has reached it
  // since, nor a demotion or clean-up: with nothing outstanding the path is still not idle.
  virtual bool HasUnansweredProbe() const = 0;
  // What probes moved away left on another path: no answer to it can come on this one.
  virtual void ForgetUnansweredProbe() = 0;
  // Retransmission queue + sent history >= limit.
  virtual bool HasTooManyOutstanding(int limit) const = 0;
  // Runs the due alarm: loss detection, a tail-loss probe or a retransmission time-out.
  // True when the path gave up and everything outstanding was queued for retransmission.
  virtual bool OnAlarm() = 0;
  // `carrier` is the number of the last packet received on the frame's path and `rcvTime`
  // that path's last activity time.
  virtual base::Error ReceivedAck(const wire::AckFrame& frame, PacketNumber carrier,
                                  base::Time rcvTime) = 0;
  virtual base::Error ReceivedClosePath(const wire::ClosePathFrame& frame, PacketNumber carrier,
                                        base::Time rcvTime) = 0;
  virtual void ResetLatestReinject() = 0;
  virtual void ResetLossRateStats() = 0;
  // The send gate: tracked packets below `limit`, and the window not exceeded (unless
  // `ignoreWindow`, congestion is disabled, or a retransmission is queued).
  virtual bool SendingAllowed(bool ignoreWindow, int limit) = 0;
  // A datagram or ping packet: tracked with flag bit 0x1, otherwise only counted.
  virtual base::Error SentDatagramPacket(Packet p) = 0;
  // Records a tracked packet sent at the clock's now; numbers must increase.
  virtual base::Error SentPacket(Packet p) = 0;
  // As SentPacket, sent at `now`: the send pass's reading, shared by the packet's other steps.
  virtual base::Error SentPacket(Packet p, base::Time now) = 0;
  virtual void SetFromConfig(const protocol::OptionSwitches& config,
                             protocol::Perspective perspective) = 0;
  // Declares every outstanding packet lost (the alarm is not updated).
  virtual void SetInflightAsLost() = 0;
  // Marks every record GetInflightPackets returns as Requeued.
  virtual void MarkInflightRequeued() = 0;
  virtual bool ShouldSendRetransmittablePacket() const = 0;
  // The controller's earliest next send for the current bytes in flight; zero means now.
  virtual base::Time TimeUntilSend() const = 0;
};

// Builds a path's handler. A ready-made controller (the path's OLIA sender) is used as
// given; otherwise the controller is chosen by `congestionControl` ("cubic", "bbr-normal",
// BBR for any other name; "none" also turns window limiting off) with `outerGain`. `clock`
// is read for every "now" of the handler and given to the controller; `random` feeds BBR.
std::unique_ptr<SentPacketHandler> NewSentPacketHandler(
    std::shared_ptr<congestion::RTTStats> rttStats,
    std::shared_ptr<congestion::SendAlgorithmWithDebugInfo> readyController,
    const std::string& congestionControl, RTOCallback onRTO, double outerGain,
    base::Clock& clock, std::function<uint64_t()> random = nullptr);

}  // namespace quic::ackhandler
