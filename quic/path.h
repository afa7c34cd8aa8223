// One path of a session: a local socket and a remote address with their own packet numbers,
// loss recovery, congestion control, send queue and timer task.
//
// The event loop owns everything here except the path task's timer and queues. The task
// re-arms its timer from values the loop writes, so those are atomics read whole. The loop
// never resets the timer itself: after every pass it hands over the alarm times and wakes the
// task (a coalescing try-send) when they moved, and the task re-arms, so the timer has one
// owner and its deadline is never older than the loop's last pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/task.h"
#include "base/timer.h"
#include "quic/ackhandler/received_packet_handler.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/connection.h"
#include "quic/packer_path.h"
#include "quic/packet_number_generator.h"
#include "quic/path_health.h"
#include "quic/path_session.h"
#include "quic/received_packet.h"
#include "quic/scheduler_path.h"
#include "quic/send_queue.h"

namespace quic {

inline constexpr PathState kPathClosed = PathState::kClosed;
inline constexpr PathState kPathPotentiallyFailed = PathState::kPotentiallyFailed;
inline constexpr PathState kPathOK = PathState::kOk;
inline constexpr PathState kPathCandidate = PathState::kCandidate;

inline constexpr base::Duration kPathTimerMin = base::Duration::Milliseconds(5);
inline constexpr base::Duration kPathTimerMax = base::Duration::Milliseconds(200);
// One slot: the signal only asks for a re-arm, so pending ones coalesce.
inline constexpr size_t kSentPacketSignals = 1;

// The deadline a path timer is armed with: the earliest of the set ones, clamped to
// [now + 5 ms, now + 200 ms].
base::Time PathTimerDeadline(base::Time now, base::Time idle, base::Time ack, base::Time loss);

// What the path manager gives a path beyond its ID and connection.
struct PathOptions {
  uint8_t priority = 0;
  std::string nic;
  bool redundant = false;
  int64_t lineType = 0;
  bool checkLatestRTT = false;
  handshake::CheckPathParams checkPathParams;
  // The controller name before any override; none: the configuration's.
  std::optional<std::string> congestionControl;
};

// Per-path traffic figures (datagram bytes include the UDP/IP overhead).
struct PathFigures {
  protocol::PathID pathID = 0;
  int state = 0;
  std::string nic;
  std::string localAddr, remoteAddr;
  uint64_t sentBytes = 0, sentPackets = 0, rcvdBytes = 0, rcvdPackets = 0;
  base::Duration smoothedRTT;
};

class Path final : public PackerPath, public SchedulerPath {
 public:
  Path(PathSession& session, protocol::PathID id, std::shared_ptr<Connection> conn,
       PathOptions options = {});
  ~Path() override;

  // Builds the machinery and starts the path task.
  void Setup();
  // Asks the path task to end (no wait).
  void RequestClose();
  // Waits until the path task has ended.
  void WaitClosed() { runClosed_.Wait(); }

  // PackerPath
  protocol::PathID PathID() const override { return id_; }
  PacketNumberGenerator& PacketNumbers() override { return packetNumbers_; }
  protocol::PacketNumber LargestAcked() const override {
    return sentPacketHandler_->GetLargestAcked();
  }
  uint8_t Priority() const override;
  // The peer's description of this path (its PATH_INFO).
  void ApplyPeerPathInfo(uint8_t priority, std::string peerLocalAddr, std::string peerNIC);
  base::net::UDPAddr LocalAddr() const override { return conn_->LocalAddr(); }
  std::string NIC() const override;

  // SchedulerPath
  protocol::PathID ID() const override { return id_; }
  bool RedundantPath() const override { return redundant_; }
  bool CheckLatestRTT() const override { return checkLatestRTT_; }
  const handshake::CheckPathParams& CheckPathParams() const override { return checkPathParams_; }
  SchedulerRTT RTT() const override { return SchedulerRTTFrom(*rttStats_); }
  void SetAllowTrackedSentPackets(int limit) override { allowTrackedSentPackets_ = limit; }
  protocol::ByteCount CongestionWindow() const override {
    return sentPacketHandler_->GetCongestionWindow();
  }
  protocol::ByteCount BytesInFlight() const override {
    return sentPacketHandler_->GetBytesInFlight();
  }
  congestion::Bandwidth BandwidthEstimate() const override {
    return sentPacketHandler_->GetBandwidthEstimate();
  }
  bool HasTooManyOutstanding(int limit) const override {
    return sentPacketHandler_->HasTooManyOutstanding(limit);
  }
  bool RedSendingAllowed() override;
  bool RedWindowSendingAllowed() override;
  bool SendingDatagramFlowAllowed() override;
  // The fast-switching failure alarm: something was sent well after the last packet arrived.
  // Every packet that opened counts as an arrival here, probe requests included.
  bool MaybeAlarm() override;
  // The same alarm as the loop's periodic checks ask it: a path with data in flight counts as
  // sending now, since a full window sends nothing that could raise the alarm.
  bool MaybeAlarmOnCheck();

  int64_t LineType() const { return lineType_; }
  PathFigures Figures() const;
  void CountSent(size_t bytes) {
    sentBytes_.fetch_add(bytes + protocol::DatagramHeaderOverhead, std::memory_order_relaxed);
    sentPackets_.fetch_add(1, std::memory_order_relaxed);
  }
  // The send pass found the send queue full: wake the loop when the writer makes room.
  void WantSendQueueRoom();

  // Receive handling on the event loop; `opened` tells whether the packet authenticated and was
  // not a replay of one received before (which only the ACK counts).
  base::Error HandlePacketImpl(ReceivedPacket& p, bool& opened);
  // The 100 ms ACK step.
  void SendAckFrame();
  // A packet went out: the path task hears of it once per send pass (FlushSentPackets), not
  // once per packet, since a re-arm within the same pass gives the same deadline.
  void NoteSentPacket() { sentSinceSignal_ = true; }
  // Loop only, after every pass: hands the path task the alarm times as they are now and
  // wakes it when they moved, so its timer is never armed from a stale deadline.
  void FlushSentPackets();

  // Send gates.
  bool SendingAllowed() override;
  bool SendingStreamPacketAllowed() override;
  bool SendingAllowedFor(bool ignoreWindow);
  bool SendQueueAvailable() const { return !sendQueue_->WouldBlock(); }

  std::shared_ptr<wire::AckFrame> GetAckFrame() { return GetAckFrame(clock_.Now()); }
  std::shared_ptr<wire::AckFrame> GetAckFrame(base::Time now);
  std::shared_ptr<wire::StopWaitingFrame> GetStopWaitingFrame(bool force) {
    return sentPacketHandler_->GetStopWaitingFrame(force);
  }
  void SetLeastUnacked(protocol::PacketNumber n) { leastUnacked_ = n; }

  ackhandler::SentPacketHandler& SentPacketHandler() { return *sentPacketHandler_; }
  ackhandler::ReceivedPacketHandler& ReceivedPacketHandler() { return *receivedPacketHandler_; }
  Sender& SendQueue() { return *sendQueue_; }
  Connection& Conn() { return *conn_; }
  const std::shared_ptr<congestion::RTTStats>& RTTStats() const { return rttStats_; }
  PathState State() const override { return health_.State(); }
  PathHealth& Health() { return health_; }
  bool Open() const { return open_.load(std::memory_order_acquire); }
  protocol::PacketNumber LastRcvdPacketNumber() const { return lastRcvdPacketNumber_; }
  base::Time LastNetworkActivityTime() const {
    return base::Time::FromNanos(lastNetworkActivityTime_.load(std::memory_order_relaxed));
  }
  void TouchNetworkActivity(base::Time t) {
    lastNetworkActivityTime_.store(t.Nanos(), std::memory_order_relaxed);
  }
  uint64_t TimerCount() const { return timerCnt_.load(std::memory_order_relaxed); }
  void CountAlarm() { ++onAlarmCnt_; }
  // For the debug dumps.
  base::Time TimerDeadline() const { return timer_.Deadline(); }
  // Whether the task last armed its timer for a usable path (a demoted one's rests).
  bool TimerArmedForUsablePath() const { return timerArmedUsable_.load(std::memory_order_relaxed); }
  bool TimerRead() const { return timer_.HasRead(); }
  uint64_t TimerDrain() const { return timer_.DrainCounter(); }
  uint64_t TimerAckCount() const { return timerAckCnt_.load(std::memory_order_relaxed); }
  uint64_t TimerWufCount() const { return timerWufCnt_.load(std::memory_order_relaxed); }
  uint64_t Disallowed() const { return disallowed_; }
  uint64_t AlarmCount() const { return onAlarmCnt_; }
  bool Pacing() const { return !disablePacing_; }
  int AllowTrackedSentPackets() const override { return allowTrackedSentPackets_; }
  // The gateway asks the loop once to enable a candidate the client has started to use.
  bool TakeRemoteUseEnableOffer() { return !std::exchange(remoteUseEnableOffered_, true); }
  void ReturnRemoteUseEnableOffer() { remoteUseEnableOffered_ = false; }

 private:
  // A PING reply to no probe of this path that still waits for one (a replay, or too late).
  bool IsUnawaitedPingReply(const ackhandler::FrameList& frames);
  void Run();
  void MaybeResetTimer();
  // Whether the path task keeps a timer of its own for this path.
  bool RearmsTimer() const { return id_ != 0 && State() != kPathCandidate; }
  base::Duration IdleTimeout() const;
  bool FastSwitchAlarmHolds(bool checkingNow);
  // Loop only: the instant FastSwitchAlarmHolds(true) turns true if the path stays silent.
  base::Time FastSwitchAlarmAt();
  // The first send time at which the alarm holds, counted from the path's last arrival.
  base::Time SilentAlarmFrom() const;

  PathSession& sess_;
  const protocol::PathID id_;
  std::shared_ptr<Connection> conn_;
  base::Clock& clock_;

  mutable std::shared_mutex mu_;  // guards priority_, nic_ and the peer's view
  uint8_t priority_ = 0;
  std::string nic_;
  std::string peerLocalAddr_, peerNIC_;
  const bool redundant_;
  const int64_t lineType_;
  const bool checkLatestRTT_;
  const handshake::CheckPathParams checkPathParams_;
  const std::optional<std::string> congestionControl_;
  std::atomic<bool> wantSendQueueRoom_{false};
  std::atomic<uint64_t> sentBytes_{0}, sentPackets_{0}, rcvdBytes_{0}, rcvdPackets_{0};

  std::shared_ptr<congestion::RTTStats> rttStats_;
  std::unique_ptr<ackhandler::SentPacketHandler> sentPacketHandler_;
  std::unique_ptr<ackhandler::ReceivedPacketHandler> receivedPacketHandler_;
  PacketNumberGenerator packetNumbers_{1, 500};
  std::unique_ptr<quic::SendQueue> sendQueue_;
  bool disablePacing_ = false;
  bool sentSinceSignal_ = false;  // loop only
  bool remoteUseEnableOffered_ = false;  // loop only
  int allowTrackedSentPackets_ = ackhandler::kDefaultMaxTrackedPackets;

  protocol::PacketNumber lastRcvdPacketNumber_ = 0, largestRcvdPacketNumber_ = 0,
                         leastUnacked_ = 0;
  PathHealth health_;
  std::atomic<bool> open_{false};
  std::atomic<int64_t> lastNetworkActivityTime_{0};
  base::Time lastArrival_;  // loop only
  // Written by the loop (FlushSentPackets), read by the path task when it re-arms.
  std::atomic<int64_t> ackAlarm_{base::Time().Nanos()}, lossAlarm_{base::Time().Nanos()};
  // When the fast-switching alarm will hold if nothing arrives before (zero: it cannot).
  std::atomic<int64_t> switchAlarm_{base::Time().Nanos()};
  base::Time lastTimerFire_;  // path task only
  // Path task: whether it last armed its timer for a usable path.
  std::atomic<bool> timerArmedUsable_{false};

  base::Chan<bool> closeChan_{1};
  base::Chan<bool> sentPacket_{kSentPacketSignals};
  base::Latch runClosed_;
  base::Timer timer_;
  std::atomic<uint64_t> timerCnt_{0}, timerAckCnt_{0}, timerWufCnt_{0};
  uint64_t onAlarmCnt_ = 0, disallowed_ = 0;
  base::Task writer_, task_;
};

}  // namespace quic
