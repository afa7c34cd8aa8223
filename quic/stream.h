// One reliable, ordered, bidirectional byte stream of a session.
//
// Four parties meet here: application tasks (Read, Write, Close, Reset, deadlines), the
// session's receive path (AddStreamFrame, RegisterRemoteError), the stream framer (the
// SendStream side) and the session's clean-up (Finished). Small writes are gathered in one
// pooled 1452-byte frame and return at once; a larger write keeps a reference to the caller's
// buffer and blocks until the framer has taken all but what fits into that frame. Blocked
// calls wake through one-slot signals and re-examine the state after every wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <map>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/spin_mutex.h"
#include "base/time.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/flow_path_stats.h"
#include "quic/redundant_write.h"
#include "quic/send_stream.h"
#include "quic/stream_frame_sorter.h"

namespace quic {

// A count and an error together, as a read or write reports them.
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// What the client core uses.
class Stream {
 public:
  virtual ~Stream() = default;
  // Finishes the write side: a FIN follows the last data. Always no error.
  virtual base::Error Close() = 0;
  // Cancelled when the stream is closed, reset, cancelled or reset by the peer.
  virtual base::ContextPtr Context() = 0;
  virtual base::Result<protocol::ByteCount> GetBytesRetrans() = 0;
  virtual base::Result<protocol::ByteCount> GetBytesSent() = 0;
  virtual std::unordered_map<uint32_t, Stat> GetPathStats() = 0;
  // Blocks until at least one byte, the end of the stream, an error or the read deadline.
  virtual IOResult Read(std::span<uint8_t> p) = 0;
  virtual void Reset(base::Error err) = 0;
  virtual base::Error SetDeadline(base::Time t) = 0;
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual void SetReadFinished() = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
  virtual protocol::StreamID StreamID() const = 0;
  virtual IOResult Write(std::span<const uint8_t> p) = 0;
};

// The stream's view of its session. Callbacks are called without the stream's lock held.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  virtual protocol::ConnectionID ConnectionID() const = 0;
  // Paths in the session's table (for the creation line of streams 1 and 3).
  virtual size_t PathCount() const = 0;
  virtual bool HasPath(protocol::PathID path) const = 0;
  // Marks the stream active in the framer and wakes the send loop.
  virtual void OnHasStreamData(protocol::StreamID id) = 0;
  // Wakes the send loop (a window update may be due after a read).
  virtual void OnData() = 0;
  // Queues a RST_STREAM with the final offset and wakes the send loop.
  virtual void OnReset(protocol::StreamID id, protocol::ByteCount finalOffset) = 0;
  // The stream has become finished: called once per stream, from whichever task set the last
  // flag, possibly with the stream's or the streams map's lock held (take no other lock).
  virtual void OnStreamFinished(protocol::StreamID) {}
};

class StreamImpl final : public Stream, public SendStream {
 public:
  struct Options {
    bool enablePathStats = false;
    // Set in the Redundant scheduler mode: every write goes whole on every carrying path.
    // Must outlive the stream.
    RedundantPaths* redundantPaths = nullptr;
    // The session's bound on the holes all its streams' receive sides track; none: only the
    // stream's own.
    std::shared_ptr<SharedGapBudget> gapBudget = nullptr;
  };
  // The session, flow control and clock must outlive the stream; the session registers the
  // stream with flow control first.
  StreamImpl(StreamSession& session, protocol::StreamID id,
             flowcontrol::FlowControlManager& flowControl, base::Clock& clock, Options options);
  StreamImpl(StreamSession& session, protocol::StreamID id,
             flowcontrol::FlowControlManager& flowControl, base::Clock& clock)
      : StreamImpl(session, id, flowControl, clock, Options{}) {}
  ~StreamImpl() override;

  // Stream
  base::Error Close() override;
  base::ContextPtr Context() override { return ctx_; }
  base::Result<protocol::ByteCount> GetBytesRetrans() override;
  base::Result<protocol::ByteCount> GetBytesSent() override;
  std::unordered_map<uint32_t, Stat> GetPathStats() override;
  IOResult Read(std::span<uint8_t> p) override;
  void Reset(base::Error err) override;
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  void SetReadFinished() override {
    finishedReading_.store(true);
    NoteIfFinished();
  }
  base::Error SetWriteDeadline(base::Time t) override;
  protocol::StreamID StreamID() const override { return id_; }
  IOResult Write(std::span<const uint8_t> p) override;

  // Receive path. This form wakes the reader itself.
  base::Error AddStreamFrame(wire::StreamFrame&& frame);
  // Leaves the wake to the caller, who may serve several frames with one WakeReader:
  // `wakeReader` says the reader has something new to see.
  base::Error AddStreamFrame(wire::StreamFrame&& frame, bool& wakeReader);
  void WakeReader() { SignalRead(); }
  // The peer reset the stream.
  void RegisterRemoteError(base::Error err);
  // The session is closing; no RST_STREAM is sent.
  void Cancel(base::Error err);
  void CloseRemote(protocol::ByteCount offset);
  // The stream may be removed.
  bool Finished() const;
  // Taken out of the session's streams: no frame reaches it any more, so what waits behind a
  // hole never becomes readable and is dropped. The reader keeps what came in order.
  void Removed();
  void UpdatePathStats(protocol::PathID path, uint64_t rx, uint64_t tx);
  std::string LogStreamInfos() const;

  // SendStream
  std::pair<protocol::ByteCount, bool> LenOfDataForWriting(
      protocol::PathID path, protocol::PacketNumber largestAcked) override;
  bool GetDataForWriting(protocol::PathID path, protocol::ByteCount frameOffset,
                         protocol::PacketNumber packetNumber, protocol::ByteCount maxLen,
                         base::Bytes& out) override;
  protocol::ByteCount GetStreamFrameOffset(protocol::PathID) override;
  bool ShouldSendFin() override;
  void SentFin() override {
    finSent_.store(true);
    NoteIfFinished();
  }
  void CountNoSendWindow() override { noSndWindow_.fetch_add(1, std::memory_order_relaxed); }
  bool Redundant() const override { return red_ != nullptr; }
  bool RedundantPathWriteReady(protocol::PathID path) override {
    return red_ == nullptr || red_->Ready(path);
  }

  // Redundant mode: a path joins (it sends the current write from its first byte) or leaves.
  // Ignored for an ordinary stream.
  void AddRedWritePath(protocol::PathID path);
  void DelRedWritePath(protocol::PathID path);

  // Counters for dumps and tests.
  struct Counters {
    uint64_t writeReqBytes, writeReqCnt, writeNotifyCnt, writeChanFailed, writeDoneCnt;
    uint64_t rcvFrameCount, readChanFailed, noSndWindow;
    protocol::ByteCount totalWriteBytes, writeOffset, readOffset;
    uint64_t earlyWriteDoneCnt, allPthWriteDoneCnt, redPthBlockCnt;
    std::map<protocol::PathID, bool> redPaths;
    // The receive side's frame sorter.
    protocol::ByteCount sorterReadPos = 0;
    size_t sorterFrames = 0, sorterGaps = 0;
  };
  Counters GetCounters() const;
  base::Time CreationTime() const { return creationTime_; }
  // (gaps, stored frames) of the receive side.
  std::pair<size_t, size_t> FrameQueueStatus() const;
  // Holes the receive side has charged to the session's budget.
  size_t ChargedGaps() const;

 private:
  void SignalRead();
  void SignalWrite();
  // Whether a RST_STREAM is due now; marks it sent. Under mu_.
  bool TakeResetLocked();
  protocol::ByteCount NextFrameLenLocked() const {
    return nextFrame_ ? nextFrame_->Data.size() : 0;
  }
  bool DeadlinePassed(base::Time deadline) const {
    return !deadline.IsZero() && !(clock_.Now() < deadline);
  }
  IOResult WriteRedundant(std::span<const uint8_t> p, std::unique_lock<base::SpinMutex>& l);
  std::pair<protocol::ByteCount, bool> LenOfRedundantDataLocked(protocol::PathID path,
                                                                protocol::PacketNumber acked);
  bool GetRedundantDataLocked(protocol::PathID path, protocol::ByteCount frameOffset,
                              protocol::PacketNumber packetNumber, protocol::ByteCount maxLen,
                              base::Bytes& out);
  // The current redundant write ended after `advance` bytes: the next one starts there.
  void EndRedundantWriteLocked(protocol::ByteCount advance);
  // Reset and peer reset: store the first error, wake both sides, apply the reset rule.
  void EndWithError(const base::Error& err, std::atomic<bool>& flag, const char* what);
  // Tells the session, once, when the flags have made the stream finished. Every setter of a
  // flag calls it after setting, so the last one to make the stream finished sees it.
  void NoteIfFinished() {
    if (Finished() && !finishReported_.exchange(true)) session_.OnStreamFinished(id_);
  }

  StreamSession& session_;
  base::Clock& clock_;
  flowcontrol::FlowControlManager& flowControl_;
  const protocol::StreamID id_;
  const base::Time creationTime_;
  const bool enablePathStats_;
  base::ContextPtr ctx_;

  mutable base::SpinMutex mu_;  // guards every plain field below
  // One Write at a time: a second would replace the first's pending data.
  std::mutex writeMu_;
  std::mutex readMu_;  // one Read at a time (see Read)
  size_t readPosInFrame_ = 0;
  protocol::ByteCount writeOffset_ = 0;
  protocol::ByteCount readOffset_ = 0;
  uint64_t writeReqBytes_ = 0;
  uint64_t writeReqCnt_ = 0;
  uint64_t writeNotifyCnt_ = 0;
  uint64_t writeDoneCnt_ = 0;
  protocol::ByteCount totalWriteBytes_ = 0;
  base::Error err_;
  StreamFrameSorter frameQueue_;
  base::Time readDeadline_;
  uint64_t rcvFrameCount_ = 0;
  protocol::ByteCount remainDataLen_ = 0;
  std::span<const uint8_t> dataForWriting_;
  bool writing_ = false;  // dataForWriting_ holds a pending blocking write
  std::unique_ptr<wire::StreamFrame> nextFrame_;
  base::Time writeDeadline_;

  std::atomic<bool> finishReported_{false};
  std::atomic<bool> cancelled_{false}, finishedReading_{false}, finishedWriting_{false},
      resetLocally_{false}, resetRemotely_{false}, finSent_{false}, rstSent_{false};
  std::atomic<uint64_t> readChanFailed_{0}, writeChanFailed_{0}, noSndWindow_{0};
  base::Chan<bool> readChan_{1};
  base::Chan<bool> writeChan_{1};

  FlowPathStats streamPathStats_;
  std::unique_ptr<RedundantWrite> red_;  // Redundant mode only; guarded by mu_
};

}  // namespace quic
