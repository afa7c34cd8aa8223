/*
 * Chooses what an outgoing packet carries from the stream side and charges it to flow control.
 * PopStreamFrames spends one byte budget in two passes, resent frames first and new data with what
 * is left, both appending to the same list. The new-data pass hands a callback to
 * ActiveStreamIterate, which picks the streams and reads the returned Visit to go on, keep or
 * drop. Sending new data can also queue BLOCKED frames, which wait for PopBlockedFrame.
 */
#include "quic/stream_framer.h"

#include <algorithm>

#include "base/log.h"
#include "quic/internal/wire/frame_pool.h"
#include "quic/internal/utils/log.h"

namespace quic {

using protocol::ByteCount;
using protocol::PathID;

StreamFramer::StreamFramer(FramerStreams& streams, flowcontrol::FlowControlManager& flowControl,
                           FramerSession& session, protocol::VersionNumber version)
    : streams_(streams), flowControl_(flowControl), session_(session), version_(version) {}

namespace {

// A coalesced write's buffer travels into the packet and back to the pool without an
// allocation.
StreamFramer::StreamFramePtr PooledFrame() {
  StreamFramer::StreamFramePtr f = wire::GetSharedStreamFrame();
  // The length field marks where the data ends, so another frame can follow in the same packet.
  f->DataLenPresent = true;
  return f;
}

}  // namespace

ByteCount StreamFramer::HeaderLength(const wire::StreamFrame& f) const {
  base::Result<ByteCount> n = f.MinLength(version_);
  return n.ok() ? *n : 0;
}

// With offset 1000, 500 bytes of data and n = 200, the piece covers 1000 to 1199 and `f` is left
// with 300 bytes at offset 1200. The piece must copy offset and data before `f` is changed.
StreamFramer::StreamFramePtr MaybeSplitOffFrame(wire::StreamFrame& f, ByteCount n) {
  if (n >= f.DataLen()) return nullptr;
  auto piece = std::make_shared<wire::StreamFrame>();
  piece->StreamID = f.StreamID;
  piece->Offset = f.Offset;
  piece->DataLenPresent = f.DataLenPresent;
  piece->Data.assign(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.Data.erase(f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(n));
  f.Offset += n;
  return piece;
}

StreamFramer::StreamFrameList StreamFramer::PopStreamFrames(
    PathID path, protocol::PacketNumber largestAcked, protocol::PacketNumber packetNumber,
    ByteCount maxBytes) {
  StreamFrameList out;
  ByteCount used = 0;
  MaybePopFramesForRetransmission(maxBytes, used, out);
  // At exactly 128 bytes the header would already push the data room below the minimum, so the
  // walk and its locks are skipped.
  if (maxBytes - used <= kMinStreamFrameRoom) return out;
  MaybePopNormalFrames(path, largestAcked, packetNumber, maxBytes - used, out);
  return out;
}

void StreamFramer::MaybePopFramesForRetransmission(ByteCount maxBytes, ByteCount& used,
                                                   StreamFrameList& out) {
  while (!retransmissionQueue_.empty()) {
    wire::StreamFrame& f = *retransmissionQueue_.front();
    f.DataLenPresent = true;
    const ByteCount header = HeaderLength(f);
    const ByteCount room = maxBytes - used;
    const bool fits = header + f.DataLen() <= room;
    // Only a split needs the minimum room. With 100 bytes left, a frame of 60 bytes in all still
    // goes out whole, while one of 300 waits and holds back those behind it.
    if (!fits && room < kMinStreamFrameRoom) return;
    if (fits) {
      out.push_back(std::move(retransmissionQueue_.front()));
      retransmissionQueue_.pop_front();
      (void)flowControl_.AddBytesRetrans(out.back()->StreamID, out.back()->DataLen());
      used += header + out.back()->DataLen();
      continue;
    }
    // With 1000 bytes of room, a 10-byte header and 1500 bytes of data, the piece takes 990 bytes
    // and the other 510 stay at the front for the next packet. The piece uses up the budget, so no
    // new data follows it.
    StreamFramePtr piece = MaybeSplitOffFrame(f, room - header);
    if (piece) {
      (void)flowControl_.AddBytesRetrans(piece->StreamID, piece->DataLen());
      used += header + piece->DataLen();
      out.push_back(std::move(piece));
    }
    return;
  }
}

// One frame object serves successive visits until it is sent, so each visit overwrites its stream
// and offset, and FinBit is set only once the frame is sure to go out.
void StreamFramer::MaybePopNormalFrames(PathID path, protocol::PacketNumber largestAcked,
                                        protocol::PacketNumber packetNumber, ByteCount maxBytes,
                                        StreamFrameList& out) {
  StreamFramePtr frame = PooledFrame();
  ByteCount used = 0;
  ActiveStreamIterate([&](SendStream& s) -> Visit {
    const protocol::StreamID id = s.StreamID();
    // Stream 1 goes out through PopCryptoStreamFrame. A redundant stream that isn't ready on this
    // path is passed over but stays queued.
    if (id == 1 || (s.Redundant() && !s.RedundantPathWriteReady(path))) return {};
    frame->StreamID = id;
    frame->Offset = s.GetStreamFrameOffset(path);
    const ByteCount header = HeaderLength(*frame);
    if (used + header > maxBytes) return Visit{false, true, {}};
    ByteCount room = maxBytes - used - header;
    if (room < kMinStreamFrameRoom) return Visit{false, true, {}};

    auto [dataLen, keepActive] = s.LenOfDataForWriting(path, largestAcked);
    ByteCount window = 0;
    if (dataLen > 0) {
      base::Result<ByteCount> w = flowControl_.SendWindowSize(id);
      if (!w.ok()) return Visit{true, true, w.error()};
      window = *w;
      room = std::min(room, window);
      utils::Debugf2("PopNormalFrames, pthID %d sendMaxLen:%d, streamDataLen:%d, sendWindowSize:%d",
                     path, room, dataLen, window);
      if (window == 0) s.CountNoSendWindow();
    }
    // Room was at least 128 before the window capped it, so zero means a closed window. The stream
    // stays active and a later walk tries again.
    if (room == 0) return {};

    const bool hasData =
        dataLen > 0 && s.GetDataForWriting(path, frame->Offset, packetNumber, room, frame->Data);
    if (!hasData) frame->Data.clear();
    const bool fin = s.ShouldSendFin();
    // A FIN without data still goes out, as an empty frame. With neither, the stream's own answer
    // decides whether it stays queued.
    if (!hasData && !fin) return Visit{true, keepActive, {}};
    if (fin) {
      frame->FinBit = true;
      s.SentFin();
      if (utils::Debug()) {
        LOG_DEBUG("CID %x StreamID %d SendFin(DataLen:%v Offset:%v Fin:%v DataLenPresent:%v)",
                  session_.ConnectionID(), id, frame->DataLen(), frame->Offset, frame->FinBit,
                  frame->DataLenPresent);
      }
    }
    const ByteCount n = frame->DataLen();
    // A redundant stream reports the end offset it reached, others the bytes added: 200 bytes at
    // offset 1000 give 1200 or 200.
    base::Error err = s.Redundant() ? flowControl_.UpdateBytesSent(id, frame->Offset + n)
                                    : flowControl_.AddBytesSent(id, n);
    // A low connection window takes precedence and queues a BLOCKED frame with no stream set.
    // Otherwise the stream is named when this frame used up its window, as when 300 bytes go out
    // against a window of 300.
    if (flowControl_.RemainingConnectionWindowSize() <= protocol::PacketSizeLimit) {
      blockedFrameQueue_.push_back(wire::BlockedFrame{});
    } else if (!frame->FinBit && n >= window) {
      wire::BlockedFrame b;
      b.StreamID = id;
      blockedFrameQueue_.push_back(b);
    }
    out.push_back(std::move(frame));
    used += header + n;
    frame = PooledFrame();
    // The frame is out; a flow-control complaint still drops the stream from the queue.
    if (err) return Visit{true, true, err};
    if (used == maxBytes) return Visit{false, true, {}};
    return {};
  });
}

bool StreamFramer::HasCryptoStreamFrame(PathID path) {
  // A stream taken out of the map has an error or nothing left to write: it reports 0 here.
  if (cryptoStream_) return cryptoStream_->LenOfDataForWriting(path, 0).first != 0;
  std::unique_lock<FramerStreams> mapLock(streams_);
  SendStream* s = streams_.GetStreamLocked(1);
  return s != nullptr && s->LenOfDataForWriting(path, 0).first != 0;
}

StreamFramer::StreamFramePtr StreamFramer::PopCryptoStreamFrame(PathID path,
                                                                protocol::PacketNumber packetNumber,
                                                                ByteCount maxBytes) {
  // The lock is held to the end because the stream is reached by a bare pointer from the map.
  std::unique_lock<FramerStreams> mapLock(streams_);
  SendStream* s = streams_.GetStreamLocked(1);
  if (s == nullptr || s->LenOfDataForWriting(path, 0).first == 0) return nullptr;
  auto f = std::make_shared<wire::StreamFrame>();
  f->StreamID = 1;
  f->DataLenPresent = true;
  f->Offset = s->GetStreamFrameOffset(path);
  const ByteCount header = HeaderLength(*f);
  if (maxBytes <= header) return nullptr;
  if (!s->GetDataForWriting(path, f->Offset, packetNumber, maxBytes - header, f->Data)) {
    f->Data.clear();
  }
  if (utils::Debug()) {
    LOG_DEBUG("PopCryptoStreamFrame, pthID %d maxLen:%d, headerLen:%d, dataLen:%d", path,
              maxBytes, header, f->DataLen());
  }
  return f;
}

void StreamFramer::AddAddressForTransmission(uint8_t ipVersion, Address addr) {
  wire::AddAddressFrame f;
  f.IPVersion = ipVersion;
  f.Addr = std::move(addr);
  std::lock_guard<std::mutex> l(addAddressMutex_);
  addAddressFrameQueue_.push_back(std::move(f));
}

void StreamFramer::AddPathsFrameForTransmission(PathID lostPath) {
  wire::PathsFrame f;
  f.MaxNumPaths = 255;
  for (const PathRTTFact& p : session_.PathRTTFacts()) {
    f.PathIDs.push_back(p.pathID);
    // PathIDs and RemoteRTTs are parallel, so each path adds one entry to both. State 61 reports
    // the measured RTT, 60 and 31 the potentially failed value, 30 the bad one.
    if (p.state > 60) {
      f.RemoteRTTs.push_back(p.smoothedRTT);
    } else if (p.state > 30) {
      f.RemoteRTTs.push_back(kPathsRTTPotentiallyFailed);
    } else {
      f.RemoteRTTs.push_back(kPathsRTTBad);
    }
  }
  f.NumPaths = static_cast<uint8_t>(f.PathIDs.size());
  lastLostPathFramePath_ = lostPath;
  pathsFrame_ = std::move(f);
}

std::optional<wire::PathsFrame> StreamFramer::PopPathsFrame(PathID path) {
  if (!pathsFrame_) return std::nullopt;
  // After a loss on path 3 with three paths listed, a call for path 3 gets nothing and the frame
  // stays pending for another path. With two listed it is handed out at once.
  if (path == lastLostPathFramePath_ && path != 0 && session_.RedundantRunMode()) {
    const auto listed = std::count_if(
        pathsFrame_->RemoteRTTs.begin(), pathsFrame_->RemoteRTTs.end(),
        [](base::Duration d) { return d >= base::Duration::Nanoseconds(-1); });
    if (listed > 2) return std::nullopt;
  }
  std::optional<wire::PathsFrame> f = std::move(pathsFrame_);
  // Moving from an optional leaves it engaged, so without the reset an emptied frame would look
  // pending.
  pathsFrame_.reset();
  return f;
}

void StreamFramer::AddActiveStream(protocol::StreamID id) {
  std::lock_guard<std::mutex> l(streamQueueMutex_);
  // The set keeps an id from being queued twice. The round-robin walk holds this lock during its
  // visits, so a call made meanwhile waits, then requeues the stream if the walk dropped it. A
  // visit callback must not call this.
  if (activeStreams_.insert(id).second) streamQueue_.push_back(id);
}

std::vector<protocol::StreamID> StreamFramer::ActiveQueue() const {
  std::lock_guard<std::mutex> l(streamQueueMutex_);
  return {streamQueue_.begin(), streamQueue_.end()};
}

}  // namespace quic
