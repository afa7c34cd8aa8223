// The session's source of STREAM frames and of a few control frames for outgoing packets.
//
// For each packet the packer asks for STREAM frames to fill the room left: retransmissions
// first, then stream 3, then the active streams in round-robin order, one frame per stream per
// packet, never a new frame with less than 128 bytes of room for data. The framer also keeps
// the BLOCKED, ADD_ADDRESS and CLOSE_PATH queues, the one pending PATHS frame, and the crypto
// stream's frames.
//
// Threads: AddActiveStream comes from application tasks and takes only the queue lock;
// everything else runs on the session's event loop. Lock order during a walk: the streams
// map, then the queue lock, then each stream's own lock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/inline_vector.h"
#include "quic/framer_session.h"
#include "quic/framer_streams.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic {

// Below this much room no new STREAM frame is started and no retransmission is split.
inline constexpr protocol::ByteCount kMinStreamFrameRoom = 128;
// The RTT a PATHS frame gives a potentially failed path, and a path in a worse state.
inline constexpr base::Duration kPathsRTTPotentiallyFailed = base::Duration::Seconds(3600);
inline constexpr base::Duration kPathsRTTBad = base::Duration::Seconds(1800);

class StreamFramer {
 public:
  using StreamFramePtr = std::shared_ptr<wire::StreamFrame>;
  // One packet's STREAM frames: held inline, they cost no allocation per packet.
  using StreamFrameList = base::InlineVector<StreamFramePtr, 4>;
  using Address = decltype(wire::AddAddressFrame{}.Addr);

  // The result of visiting one stream during a walk.
  struct Visit {
    bool cont = true;  // go on with the next stream
    bool keep = true;  // the stream stays in the active queue
    base::Error err;   // drops the stream from the queue
  };

  // All three must outlive the framer.
  StreamFramer(FramerStreams& streams, flowcontrol::FlowControlManager& flowControl,
               FramerSession& session, protocol::VersionNumber version);

  // STREAM frames for at most maxBytes of the packet being built (number `packetNumber`).
  StreamFrameList PopStreamFrames(protocol::PathID path, protocol::PacketNumber largestAcked,
                                  protocol::PacketNumber packetNumber,
                                  protocol::ByteCount maxBytes);

  // The crypto stream (stream 1), held for the session's life, so the check that runs before
  // every packet needs no lookup under the map's lock. Set before the first packet.
  void SetCryptoStream(std::shared_ptr<SendStream> s) { cryptoStream_ = std::move(s); }
  bool HasCryptoStreamFrame(protocol::PathID path);
  StreamFramePtr PopCryptoStreamFrame(protocol::PathID path, protocol::PacketNumber packetNumber,
                                      protocol::ByteCount maxBytes);

  void AddFrameForRetransmission(StreamFramePtr frame) { retransmissionQueue_.push_back(std::move(frame)); }
  bool HasFramesForRetransmission() const { return !retransmissionQueue_.empty(); }

  void PushBlockFrame(wire::BlockedFrame f) { blockedFrameQueue_.push_back(std::move(f)); }
  std::optional<wire::BlockedFrame> PopBlockedFrame() { return PopFront(blockedFrameQueue_); }

  // The path manager's task adds, the loop takes.
  void AddAddressForTransmission(uint8_t ipVersion, Address addr);
  std::optional<wire::AddAddressFrame> PopAddAddressFrame() {
    std::lock_guard<std::mutex> l(addAddressMutex_);
    return PopFront(addAddressFrameQueue_);
  }

  void AddClosePathFrameForTransmission(wire::ClosePathFrame f) {
    closePathFrameQueue_.push_back(std::move(f));
  }
  std::optional<wire::ClosePathFrame> PopClosePathFrame() { return PopFront(closePathFrameQueue_); }

  // Builds the pending PATHS frame from the session's paths, replacing any pending one;
  // `lostPath` is the path a lost PATHS frame was on (0 otherwise).
  void AddPathsFrameForTransmission(protocol::PathID lostPath);
  // The pending PATHS frame, unless it must wait for another path.
  std::optional<wire::PathsFrame> PopPathsFrame(protocol::PathID path);

  // Queues the stream once (from the stream's write and close, on any task).
  void AddActiveStream(protocol::StreamID id);

  // The priority and round-robin walk; `visit` is called as Visit(SendStream&) with the
  // streams map locked.
  template <typename Fn>
  void ActiveStreamIterate(Fn&& visit);

  // For dumps and tests: the active queue in round-robin order.
  std::vector<protocol::StreamID> ActiveQueue() const;
  // For dumps: (streams marked active, entries in the round-robin queue).
  std::pair<size_t, size_t> ActiveCounts() const {
    std::lock_guard<std::mutex> l(streamQueueMutex_);
    return {activeStreams_.size(), streamQueue_.size()};
  }

 private:
  template <typename T>
  static std::optional<T> PopFront(std::deque<T>& q) {
    if (q.empty()) return std::nullopt;
    std::optional<T> f(std::move(q.front()));
    q.pop_front();
    return f;
  }
  // Retransmissions that fit into maxBytes; `used` gets the bytes they take.
  void MaybePopFramesForRetransmission(protocol::ByteCount maxBytes, protocol::ByteCount& used,
                                       StreamFrameList& out);
  void MaybePopNormalFrames(protocol::PathID path, protocol::PacketNumber largestAcked,
                            protocol::PacketNumber packetNumber, protocol::ByteCount maxBytes,
                            StreamFrameList& out);
  protocol::ByteCount HeaderLength(const wire::StreamFrame& f) const;

  FramerStreams& streams_;
  std::shared_ptr<SendStream> cryptoStream_;
  flowcontrol::FlowControlManager& flowControl_;
  FramerSession& session_;
  const protocol::VersionNumber version_;

  std::deque<StreamFramePtr> retransmissionQueue_;
  std::deque<wire::BlockedFrame> blockedFrameQueue_;
  std::mutex addAddressMutex_;  // guards the queue below
  std::deque<wire::AddAddressFrame> addAddressFrameQueue_;
  std::deque<wire::ClosePathFrame> closePathFrameQueue_;
  std::optional<wire::PathsFrame> pathsFrame_;
  protocol::PathID lastLostPathFramePath_ = 0;

  mutable std::mutex streamQueueMutex_;  // guards the two below
  std::unordered_set<protocol::StreamID> activeStreams_;
  std::deque<protocol::StreamID> streamQueue_;
};

// Splits the first n data bytes off `f` into a new frame (same stream, offset and length
// flag); `f` keeps the rest, its offset moved on, and its FIN. None when n covers all of f.
StreamFramer::StreamFramePtr MaybeSplitOffFrame(wire::StreamFrame& f, protocol::ByteCount n);

template <typename Fn>
void StreamFramer::ActiveStreamIterate(Fn&& visit) {
  std::unique_lock<FramerStreams> mapLock(streams_);
  for (protocol::StreamID id : {protocol::StreamID{1}, protocol::StreamID{3}}) {
    SendStream* s = streams_.GetStreamLocked(id);
    if (s == nullptr) continue;
    if (!visit(*s).cont) return;
  }
  std::lock_guard<std::mutex> queueLock(streamQueueMutex_);
  for (size_t i = 0, n = streamQueue_.size(); i < n; ++i) {
    const protocol::StreamID id = streamQueue_.front();
    streamQueue_.pop_front();
    // The priority step serves these on every walk; they stay marked active for good.
    if (id == 1 || id == 3) continue;
    SendStream* s = streams_.GetStreamLocked(id);
    if (s == nullptr) {
      activeStreams_.erase(id);
      continue;
    }
    const Visit v = visit(*s);
    if (v.err) {
      activeStreams_.erase(id);
      continue;
    }
    if (v.keep) {
      streamQueue_.push_back(id);
    } else {
      activeStreams_.erase(id);
    }
    if (!v.cont) return;
  }
}

}  // namespace quic
