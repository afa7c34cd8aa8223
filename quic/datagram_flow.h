// One unreliable, message-oriented flow of a session. Each Write sends one message (in
// 1300-byte fragments when longer) through the session's datagram send queue and never waits;
// each Read returns one whole message. The receive path hands frames in; whole messages go to
// the reader at once, timestamped ones through the flow's timing queue, which the session's
// event loop drives (TimingDeadline, OnTimer). Close sends the end-of-flow marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/datagram_flow_queue.h"
#include "quic/datagram_frame_sorter.h"
#include "quic/datagram_receive_budget.h"
#include "quic/datagram_timing_queue.h"
#include "quic/flow_path_stats.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/stream.h"

namespace quic {

inline constexpr size_t kDatagramFragmentSize = 1300;
// The fragment offset travels in 16 bits: the last piece of the longest message starts at
// 65,000.
inline constexpr size_t kMaxDatagramMessageSize = 66300;
inline constexpr size_t kDatagramReceiveQueueSize = 8192;

// What the client core uses.
class DatagramFlow {
 public:
  virtual ~DatagramFlow() = default;
  // Ends the flow both ways and sends the end-of-flow marker. Always no error.
  virtual base::Error Close() = 0;
  virtual protocol::DatagramFlowID FlowID() const = 0;
  virtual std::unordered_map<uint32_t, Stat> GetPathStats() = 0;
  // Blocks for the next whole message; a shorter buffer gets its first bytes only.
  virtual IOResult Read(std::span<uint8_t> p) = 0;
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
  // Sends one message; never waits. Frames dropped at a full queue are counted, not reported.
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// The flow's view of its session. Any thread may call.
class DatagramFlowSession {
 public:
  virtual ~DatagramFlowSession() = default;
  virtual protocol::ConnectionID ConnectionID() const = 0;
  // Queues the frame for the send step, then wakes the send loop; ErrWriteDrop when full.
  virtual base::Error QueueDatagramFrame(DatagramFramePtr frame) = 0;
  virtual bool HasPath(protocol::PathID path) const = 0;
};

class DatagramFlowImpl final : public DatagramFlow {
 public:
  struct Options {
    bool redundant = false;  // the session's scheduler mode is Redundant
    bool enablePathStats = false;
    bool enableEnhancedDatagram = false;
    bool enableSinglePathSmoothing = false;
    // Shared by the session's flows; none: only the flow's own limits hold.
    std::shared_ptr<DatagramReceiveBudget> sessionBudget = nullptr;
  };
  // The session and clock must outlive the flow.
  DatagramFlowImpl(DatagramFlowSession& session, protocol::DatagramFlowID id, base::Clock& clock,
                   Options options);
  ~DatagramFlowImpl() override;

  // DatagramFlow
  base::Error Close() override;
  protocol::DatagramFlowID FlowID() const override { return id_; }
  std::unordered_map<uint32_t, Stat> GetPathStats() override;
  IOResult Read(std::span<uint8_t> p) override;
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  IOResult Write(std::span<const uint8_t> p) override;

  // Receive path (event loop): `at` and `delayMs` come from the flows map's CalcDelay.
  base::Error AddDatagramFlowFrame(wire::DatagramFlowFrame&& frame, base::Time at,
                                   uint32_t delayMs);
  // The session is closing; no marker is sent.
  void Cancel(base::Error err);
  // The flow may be removed.
  bool Finished() const;
  base::ContextPtr Context() { return ctx_; }
  void UpdatePathStats(protocol::PathID path, uint64_t rx, uint64_t tx);

  // Event loop: when the timing queue wants OnTimer next (none: not armed).
  std::optional<base::Time> TimingDeadline() const { return timingQueue_.Deadline(); }
  // Event loop: releases the delayed messages due by `now`.
  void OnTimer(base::Time now);
  // Event loop, from the session's periodic clean-up.
  void DropExpiredReassemblies(base::Time now);

  struct Counters {
    uint64_t rcvTotalFrames, rcvDupFrames, rcvReasmOKs, rcvDropFrames, readBytes;
    uint64_t writeReqCnt, writeReqBytes, writeReqDrop;
    uint32_t writeSeqNum;
    // Pieces refused and incomplete messages dropped by the reassembly bounds.
    uint64_t rcvBoundDrops;
  };
  Counters GetCounters() const;
  DatagramFlowFrameSorter::Counts SorterStats() const;
  size_t HeldPieces() const;
  // Memory held by messages not read yet (waiting for Read or their release time).
  size_t UnreadBytes() const { return unreadBytes_.load(std::memory_order_relaxed); }
  bool Redundant() const { return redundant_; }
  bool EnableSinglePathSmoothing() const { return enableSinglePathSmoothing_; }
  base::Time CreationTime() const { return creationTime_; }

 private:
  base::Error StoredError() const;
  void SetErrorOnce(const base::Error& err);
  void SignalRead() { (void)readChan_.TrySend(true); }
  // Hands a whole message to the reader, or drops it when the queue is full.
  void PushReceived(wire::DatagramFlowFrame&& frame);
  void DiscardReceived();
  // Whole messages waiting to be read are bounded by bytes, per flow and in the session.
  bool ChargeUnread(size_t n);
  void UnchargeUnread(size_t n);
  // A frame of this flow's next message, with a copy of `data`; false when it was dropped.
  bool SendFrame(std::span<const uint8_t> data, protocol::ByteCount offset, bool frag);

  DatagramFlowSession& session_;
  base::Clock& clock_;
  const protocol::DatagramFlowID id_;
  const base::Time creationTime_;
  const bool redundant_;
  const bool enablePathStats_;
  const bool enableEnhancedDatagram_;
  const bool enableSinglePathSmoothing_;
  base::ContextPtr ctx_;
  std::shared_ptr<DatagramReceiveBudget> sessionBudget_;
  std::atomic<size_t> unreadBytes_{0};

  mutable std::mutex readMu_;  // receive side: the sorter and the read deadline
  DatagramFlowFrameSorter reassembleFrameQueue_;
  base::Time readDeadline_;

  mutable std::mutex writeMu_;  // send side, Close and Cancel
  base::Time writeDeadline_;
  uint32_t writeSeqNum_ = 0;

  mutable std::mutex errMu_;
  base::Error err_;  // set once

  mutable std::mutex rcvMu_;  // whole messages waiting for Read
  std::deque<wire::DatagramFlowFrame> rcvQueue_;
  base::Chan<bool> readChan_{1};

  TimingQueue timingQueue_;
  FlowPathStats datagramFlowPathStats_;

  std::atomic<bool> finishedReading_{false}, finishedWriting_{false}, cancelled_{false};
  std::atomic<uint64_t> rcvTotalFrames_{0}, rcvDupFrames_{0}, rcvReasmOKs_{0}, rcvDropFrames_{0},
      readBytes_{0}, writeReqCnt_{0}, writeReqBytes_{0}, writeReqDrop_{0}, rcvBoundDrops_{0};
};

}  // namespace quic
