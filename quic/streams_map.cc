#include "quic/streams_map.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "quic/qerr/errors.h"

namespace quic {

namespace {
// How far below the highest peer stream a new peer stream may lie.
constexpr protocol::StreamID kMaxPeerStreamGap = 262140;
// Ranges of refused peer streams kept for their answer: a peer that names them out of order
// splits them, and past this many the oldest go unanswered.
constexpr size_t kMaxUnansweredRanges = 256;
}  // namespace

StreamsMap::StreamsMap(protocol::Perspective perspective, const StreamLimits& limits,
                       Factory newStream, Options options)
    : isClient_(perspective == protocol::PerspectiveClient),
      limits_(limits),
      newStream_(std::move(newStream)),
      options_(std::move(options)),
      nextStream_(isClient_ ? 1 : 2),
      nextStreamToAccept_(isClient_ ? 2 : 1) {}

base::Error StreamsMap::AddLocked(const StreamPtr& s) {
  const protocol::StreamID id = s->StreamID();
  if (streams_.count(id)) return base::Error::New(base::Sprintf("a stream with ID %d already exists", id));
  streams_.emplace(id, s);
  openStreams_.push_back(id);
  return {};
}

base::Result<StreamsMap::StreamPtr> StreamsMap::OpenOwnLocked() {
  if (numOutgoingStreams_ >= limits_.GetMaxOutgoingStreams()) {
    return qerr::CodeError(qerr::TooManyOpenStreams);
  }
  StreamPtr s = newStream_(nextStream_);
  if (base::Error e = AddLocked(s)) return e;
  ++numOutgoingStreams_;
  nextStream_ += 2;
  return s;
}

base::Result<StreamsMap::StreamPtr> StreamsMap::OpenPeerLocked(protocol::StreamID id) {
  if (numIncomingStreams_ >= limits_.GetMaxIncomingStreams()) {
    return qerr::CodeError(qerr::TooManyOpenStreams);
  }
  if (static_cast<uint64_t>(id) + kMaxPeerStreamGap < highestStreamOpenedByPeer_) {
    return qerr::Error(qerr::InvalidStreamID,
                       base::Sprintf("attempted to open stream %d, which is a lot smaller than "
                                     "the highest opened stream, %d",
                                     id, highestStreamOpenedByPeer_));
  }
  if (options_.maxHeldPeerStreams != 0 && numIncomingStreams_ >= options_.maxHeldPeerStreams) {
    ++refusedPeerStreams_;
    highestStreamOpenedByPeer_ = std::max(highestStreamOpenedByPeer_, id);
    return StreamPtr{};
  }
  StreamPtr s = newStream_(id);
  if (base::Error e = AddLocked(s)) return e;
  ++numIncomingStreams_;
  highestStreamOpenedByPeer_ = std::max(highestStreamOpenedByPeer_, id);
  return s;
}

base::Result<StreamsMap::StreamPtr> StreamsMap::GetOrOpenStream(protocol::StreamID id) {
  {
    std::shared_lock l(mu_);
    if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  if (IsOwnID(id)) {
    if (id <= nextStream_) return StreamPtr{};
    return qerr::Error(qerr::InvalidStreamID,
                       base::Sprintf(isClient_ ? "attempted to open stream %d from server-side"
                                               : "attempted to open stream %d from client-side",
                                     id));
  }
  if (id <= highestStreamOpenedByPeer_) {
    // Closed; a refused stream is answered the first time a frame names it.
    if (!TakeUnansweredLocked(id)) return StreamPtr{};
    l.unlock();
    if (options_.onRefused) options_.onRefused(id);
    return StreamPtr{};
  }
  // A server has seen no peer stream yet: the client's streams start at 1.
  protocol::StreamID first = highestStreamOpenedByPeer_ == 0 && !isClient_ ? 1
                                                                         : highestStreamOpenedByPeer_ + 2;
  bool opened = false;
  for (protocol::StreamID n = first; n <= id; n += 2) {
    auto r = OpenPeerLocked(n);
    if (!r.ok()) return r.error();
    if (*r) {
      opened = true;
      continue;
    }
    // Refused: so is every stream up to `id`, as nothing is removed meanwhile. They are
    // counted and kept as one range, not walked, so a frame naming a far-off ID costs no more
    // than a near one; each is answered when a frame names it.
    refusedPeerStreams_ += (id - n) / 2;
    highestStreamOpenedByPeer_ = id;
    if (n < id) AddUnansweredLocked(n, id - 2);
    break;
  }
  if (opened) nextStreamOrErrCond_.notify_all();
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  l.unlock();
  if (options_.onRefused) options_.onRefused(id);
  return StreamPtr{};
}

void StreamsMap::AddUnansweredLocked(protocol::StreamID from, protocol::StreamID to) {
  // Every new range lies above the others.
  if (!unanswered_.empty() && unanswered_.back().second + 2 == from) {
    unanswered_.back().second = to;
    return;
  }
  if (unanswered_.size() == kMaxUnansweredRanges) {
    // The oldest stay closed without an answer.
    unanswered_.erase(unanswered_.begin());
  }
  unanswered_.emplace_back(from, to);
}

bool StreamsMap::TakeUnansweredLocked(protocol::StreamID id) {
  auto it = std::upper_bound(unanswered_.begin(), unanswered_.end(), id,
                             [](protocol::StreamID v, const auto& r) { return v < r.first; });
  if (it == unanswered_.begin()) return false;
  --it;
  if (id > it->second || (id - it->first) % 2 != 0) return false;
  if (it->first == it->second) {
    unanswered_.erase(it);
  } else if (id == it->first) {
    it->first += 2;
  } else if (id == it->second) {
    it->second -= 2;
  } else {
    const std::pair<protocol::StreamID, protocol::StreamID> upper{id + 2, it->second};
    it->second = id - 2;
    if (unanswered_.size() == kMaxUnansweredRanges) {
      // Splitting would pass the bound: the lower part goes unanswered instead.
      *it = upper;
    } else {
      unanswered_.insert(it + 1, upper);
    }
  }
  return true;
}

base::Result<StreamsMap::StreamPtr> StreamsMap::OpenStream() {
  std::unique_lock l(mu_);
  if (closeErr_) return closeErr_;
  return OpenOwnLocked();
}

base::Result<StreamsMap::StreamPtr> StreamsMap::OpenStreamSync() {
  std::unique_lock l(mu_);
  for (;;) {
    if (closeErr_) return closeErr_;
    auto r = OpenOwnLocked();
    if (r.ok()) return r;
    if (r.error().Code() != qerr::TooManyOpenStreams || qerr::IsQuicError(r.error())) return r;
    openStreamOrErrCond_.wait(l);
  }
}

base::Result<StreamsMap::StreamPtr> StreamsMap::AcceptStream() {
  std::unique_lock l(mu_);
  for (;;) {
    if (closeErr_) return closeErr_;
    if (auto it = streams_.find(nextStreamToAccept_); it != streams_.end()) {
      nextStreamToAccept_ += 2;
      return it->second;
    }
    // A peer stream that was refused or already removed is never delivered: the next one is.
    if (nextStreamToAccept_ <= highestStreamOpenedByPeer_) {
      nextStreamToAccept_ += 2;
      continue;
    }
    nextStreamOrErrCond_.wait(l);
  }
}

base::Error StreamsMap::RemoveStreamLocked(protocol::StreamID id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    return base::Error::New(base::Sprintf("attempted to remove non-existing stream: %d", id));
  }
  if (IsOwnID(id)) {
    --numOutgoingStreams_;
  } else {
    --numIncomingStreams_;
  }
  openStreams_.erase(std::find(openStreams_.begin(), openStreams_.end(), id));
  it->second->Removed();  // whoever still holds it keeps only what it can read
  streams_.erase(it);
  openStreamOrErrCond_.notify_one();
  return {};
}

void StreamsMap::QueueFinished(protocol::StreamID id) {
  std::lock_guard l(finishedMu_);
  finished_.push_back(id);
}

base::Error StreamsMap::CollectFinished(const Visitor& visit) {
  std::unique_lock l(mu_);
  std::vector<protocol::StreamID> ids;
  {
    std::lock_guard f(finishedMu_);
    if (finished_.empty()) return {};
    ids.swap(finished_);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = streams_.find(ids[i]);
    if (it == streams_.end() || !it->second->Finished()) continue;
    // The visitor may remove the stream from the map; it must outlive the visit.
    StreamPtr keep = it->second;
    auto r = visit(*keep);
    if (!r.ok() || !*r) {
      // What was not looked at waits for the next call.
      std::lock_guard f(finishedMu_);
      finished_.insert(finished_.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       ids.end());
      return r.ok() ? base::Error{} : r.error();
    }
  }
  return {};
}

void StreamsMap::CloseWithError(const base::Error& err) {
  std::unique_lock l(mu_);
  closeErr_ = err;
  nextStreamOrErrCond_.notify_all();
  openStreamOrErrCond_.notify_all();
  for (protocol::StreamID id : openStreams_) {
    if (auto it = streams_.find(id); it != streams_.end()) it->second->Cancel(err);
  }
}

base::Error StreamsMap::Iterate(const Visitor& visit) {
  std::unique_lock l(mu_);
  const std::vector<protocol::StreamID> order = openStreams_;
  for (protocol::StreamID id : order) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return base::Error::New("streamsMap: Error accessing the streams map");
    StreamPtr keep = it->second;  // the visitor may remove it
    auto r = visit(*keep);
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  return {};
}

SendStream* StreamsMap::GetStreamLocked(protocol::StreamID id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

size_t StreamsMap::Size() const {
  std::shared_lock l(mu_);
  return streams_.size();
}

uint32_t StreamsMap::NumOutgoingStreams() const {
  std::shared_lock l(mu_);
  return numOutgoingStreams_;
}

uint32_t StreamsMap::NumIncomingStreams() const {
  std::shared_lock l(mu_);
  return numIncomingStreams_;
}

uint64_t StreamsMap::NumRefusedPeerStreams() const {
  std::shared_lock l(mu_);
  return refusedPeerStreams_;
}

std::vector<protocol::StreamID> StreamsMap::OpenStreamIDs() const {
  std::shared_lock l(mu_);
  return openStreams_;
}

}  // namespace quic
