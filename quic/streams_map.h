// The session's table of open streams: which side may open which ID, the open-stream limits
// the handshake negotiated, opening, accepting and removal, and the close that fails every
// later call with the session's close error.
//
// Application tasks open and accept; the event loop opens peer streams from received frames,
// removes finished streams and walks the map. One reader-writer lock guards everything; the
// stream framer holds it exclusively for its walks (FramerStreams).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quic/framer_streams.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/stream.h"

namespace quic {

// The negotiated limits, read at every check (they change when the handshake completes).
class StreamLimits {
 public:
  virtual ~StreamLimits() = default;
  virtual uint32_t GetMaxOutgoingStreams() const = 0;
  virtual uint32_t GetMaxIncomingStreams() const = 0;
};

// The client takes no stream the gateway opens, yet holds every one the gateway names: each
// costs about 1.7 KB idle and up to about 0.5 MB with one-byte frames parked behind every hole
// its sorter allows. A client session refuses a new one past this many, so that what a peer
// can park in peer streams stays a few megabytes.
inline constexpr uint32_t kClientMaxHeldPeerStreams = 16;

class StreamsMap final : public FramerStreams {
 public:
  using StreamPtr = std::shared_ptr<StreamImpl>;
  using Factory = std::function<StreamPtr(protocol::StreamID)>;
  // Walk callback: continue-flag, or an error that stops the walk.
  using Visitor = std::function<base::Result<bool>(StreamImpl&)>;

  struct Options {
    // At most this many peer streams are held open at once (0: only the negotiated limit).
    // Past it a new peer stream is refused: it is never made, counts as closed from then on,
    // and `onRefused` is called for it the first time a frame names it (also for a stream
    // refused on the way to a higher one), without the map's lock held.
    uint32_t maxHeldPeerStreams = 0;
    std::function<void(protocol::StreamID)> onRefused;
  };

  StreamsMap(protocol::Perspective perspective, const StreamLimits& limits, Factory newStream,
             Options options);
  StreamsMap(protocol::Perspective perspective, const StreamLimits& limits, Factory newStream)
      : StreamsMap(perspective, limits, std::move(newStream), Options{}) {}

  // The stream with that ID, opening every peer stream up to it. A stream of either side that
  // existed and was removed, or a refused peer stream, gives none and no error.
  base::Result<StreamPtr> GetOrOpenStream(protocol::StreamID id);
  base::Result<StreamPtr> OpenStream();
  // Waits while the outgoing limit is reached.
  base::Result<StreamPtr> OpenStreamSync();
  // Waits for the next stream the peer opens.
  base::Result<StreamPtr> AcceptStream();
  // Fails every waiting and later open or accept with `err`, and cancels the open streams.
  void CloseWithError(const base::Error& err);
  // Under the write lock over a copy of the opening order; `visit` may call RemoveStreamLocked.
  base::Error Iterate(const Visitor& visit);
  // Only with the write lock held (from Iterate or the framer's walk).
  base::Error RemoveStreamLocked(protocol::StreamID id);
  // A stream that has become finished, to be collected. Any task; takes only its own lock, so
  // a caller may hold the map's lock or a stream's.
  void QueueFinished(protocol::StreamID id);
  // Under the write lock, `visit` for each stream queued since the last call that is still
  // open and finished, in the order queued; `visit` may call RemoveStreamLocked.
  base::Error CollectFinished(const Visitor& visit);

  // FramerStreams
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }
  SendStream* GetStreamLocked(protocol::StreamID id) override;

  // For dumps and tests.
  size_t Size() const;
  uint32_t NumOutgoingStreams() const;
  uint32_t NumIncomingStreams() const;
  uint64_t NumRefusedPeerStreams() const;
  std::vector<protocol::StreamID> OpenStreamIDs() const;

 private:
  bool IsOwnID(protocol::StreamID id) const { return (id % 2 == 1) == isClient_; }
  base::Result<StreamPtr> OpenOwnLocked();
  // None (and no error) when the stream is refused.
  base::Result<StreamPtr> OpenPeerLocked(protocol::StreamID id);
  base::Error AddLocked(const StreamPtr& s);
  // Refused peer streams not answered yet, as ranges of IDs (both ends included).
  void AddUnansweredLocked(protocol::StreamID from, protocol::StreamID to);
  // Whether `id` is one of them; if so it is taken out.
  bool TakeUnansweredLocked(protocol::StreamID id);

  const bool isClient_;
  const StreamLimits& limits_;
  const Factory newStream_;
  const Options options_;

  mutable std::shared_mutex mu_;
  std::condition_variable_any nextStreamOrErrCond_, openStreamOrErrCond_;
  std::unordered_map<protocol::StreamID, StreamPtr> streams_;
  std::vector<protocol::StreamID> openStreams_;
  protocol::StreamID nextStream_;
  protocol::StreamID highestStreamOpenedByPeer_ = 0;
  protocol::StreamID nextStreamToAccept_;
  uint32_t numOutgoingStreams_ = 0, numIncomingStreams_ = 0;
  uint64_t refusedPeerStreams_ = 0;
  std::vector<std::pair<protocol::StreamID, protocol::StreamID>> unanswered_;  // ascending
  base::Error closeErr_;

  std::mutex finishedMu_;  // a leaf: nothing is taken under it
  std::vector<protocol::StreamID> finished_;
};

}  // namespace quic
