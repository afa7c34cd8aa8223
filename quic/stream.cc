#include "quic/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "quic/deadline_error.h"
#include "quic/internal/wire/frame_pool.h"

namespace quic {

using protocol::ByteCount;
using protocol::PacketBufferBytes;

StreamImpl::StreamImpl(StreamSession& session, protocol::StreamID id,
                       flowcontrol::FlowControlManager& flowControl, base::Clock& clock,
                       Options options)
    : session_(session),
      clock_(clock),
      flowControl_(flowControl),
      id_(id),
      creationTime_(clock.Now()),
      enablePathStats_(options.enablePathStats),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      frameQueue_(std::move(options.gapBudget)) {
  if (options.redundantPaths != nullptr) {
    red_ = std::make_unique<RedundantWrite>(*options.redundantPaths);
    red_->Init(0);
  }
  if (id == 1 || id == 3) {
    LOG_INFO("CID %x StreamID %d redundant %v, paths:%d", session.ConnectionID(), id,
             red_ != nullptr, session.PathCount());
  }
}

StreamImpl::~StreamImpl() {
  if (nextFrame_) wire::PutBack(nextFrame_);
}

void StreamImpl::SignalRead() {
  if (!readChan_.TrySend(true)) readChanFailed_.fetch_add(1, std::memory_order_relaxed);
}

void StreamImpl::SignalWrite() {
  if (!writeChan_.TrySend(true)) writeChanFailed_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Frames a read takes per hold of the stream lock. The loop adds a frame under that lock for
// every received packet, so a hold only detaches frames; their bytes are copied after it.
constexpr size_t kFramesPerHold = 32;

}  // namespace

IOResult StreamImpl::Read(std::span<uint8_t> p) {
  // At most one trigger per call, and only when the pass it wakes has a window update to send
  // (or the read ended the stream, which the pass collects): a wake per read would cost the
  // loop a pass per received packet. Declared first, so it runs last, once the lock is
  // released and flow control has heard of the bytes.
  struct OnDataOnce {
    StreamSession& s;
    bool due = false;
    ~OnDataOnce() {
      if (due) s.OnData();
    }
  } onData{session_};
  // Readers take turns: a hold's frames are copied after the lock, so a second reader must not
  // detach the frames that follow before the first has placed its own.
  std::lock_guard<std::mutex> oneReader(readMu_);
  // What one hold detached, settled outside the lock: each frame's bytes are copied to the
  // caller's buffer, its buffer goes back to the frame pool, whose lock the loop takes for
  // every received packet, and the hold's bytes go to flow control in one call.
  struct Hold {
    StreamImpl& s;
    std::span<uint8_t> out;
    bool& due;
    struct Piece {
      base::Bytes data;
      size_t from = 0;  // first byte of `data` still unread
      size_t to = 0;    // where it goes in `out`
    };
    ByteCount read = 0;
    size_t used = 0;
    std::array<Piece, kFramesPerHold> pieces;
    void Settle() {
      for (size_t i = 0; i < used; ++i) {
        Piece& c = pieces[i];
        if (c.data.size() > c.from) {
          std::memcpy(out.data() + c.to, c.data.data() + c.from, c.data.size() - c.from);
        }
        wire::PutBackData(std::move(c.data));
        c.data = {};
      }
      used = 0;
      if (read == 0) return;
      bool updateDue = true;
      if (!s.resetRemotely_) (void)s.flowControl_.AddBytesRead(s.id_, read, updateDue);
      due = due || updateDue;
      read = 0;
    }
    // Runs on every way out, after the lock below is released and before the caller sees `out`.
    ~Hold() { Settle(); }
  } hold{*this, p, onData.due, 0, 0, {}};
  std::unique_lock<base::SpinMutex> l(mu_);
  if (cancelled_ || resetLocally_) return {0, err_};
  if (finishedReading_) return {0, base::Error::EOF_()};
  size_t n = 0;
  while (n < p.size()) {
    if (hold.used == kFramesPerHold) {
      l.unlock();
      hold.Settle();
      l.lock();
    }
    wire::StreamFrame* frame = frameQueue_.Head();
    if (frame == nullptr && n > 0) return {n, err_};
    base::Error result;
    for (;;) {
      if (resetLocally_ || cancelled_) {
        result = err_;
        break;
      }
      const base::Time deadline = readDeadline_;
      if (DeadlinePassed(deadline)) {
        result = DeadlineError();
        break;
      }
      if (frame != nullptr) {
        if (readOffset_ < frame->Offset) {
          LOG_ERROR("StreamID %d readOffset (%d) < frameOffset (%d) len (%d)", id_, readOffset_,
                    frame->Offset, frame->DataLen());
        }
        readPosInFrame_ = static_cast<size_t>(readOffset_ - frame->Offset);
        break;
      }
      // Nothing is left to read and the peer has reset the stream: no more will come.
      if (resetRemotely_) {
        result = err_;
        break;
      }
      l.unlock();
      readChan_.RecvUntil(deadline, clock_);
      l.lock();
      frame = frameQueue_.Head();
    }
    if (result) return {n, result};
    if (readOffset_ < frame->Offset) {
      return {n, base::Errorf("BUG: readPosInFrame (%d) < 0, readOffset (%d) < frameOffset (%d) "
                              "in stream.Read",
                              static_cast<int64_t>(readOffset_ - frame->Offset), readOffset_,
                              frame->Offset)};
    }
    if (readPosInFrame_ > frame->DataLen()) {
      return {n, base::Errorf("BUG: readPosInFrame (%d) > frame.DataLen (%d) in stream.Read",
                              readPosInFrame_, frame->DataLen())};
    }
    const size_t m = std::min<size_t>(p.size() - n, frame->DataLen() - readPosInFrame_);
    const bool usedUp = readPosInFrame_ + m >= frame->DataLen();
    const bool fin = frame->FinBit;
    if (usedUp) {
      // Counted even without a buffer to return, so a run of empty frames is bounded too.
      std::optional<wire::StreamFrame> done = frameQueue_.Pop();
      Hold::Piece& c = hold.pieces[hold.used++];
      c.from = readPosInFrame_;
      c.to = n;
      if (done) c.data = std::move(done->Data);
      readPosInFrame_ = 0;
    } else {
      // Only the last frame of a call is cut, and it stays queued: copied here.
      std::memcpy(p.data() + n, frame->Data.data() + readPosInFrame_, m);
      readPosInFrame_ += m;
    }
    readOffset_ += m;
    n += m;
    hold.read += m;
    if (usedUp && fin) {
      finishedReading_ = true;
      NoteIfFinished();
      onData.due = true;
      return {n, base::Error::EOF_()};
    }
  }
  return {n, {}};
}

IOResult StreamImpl::Write(std::span<const uint8_t> p) {
  std::lock_guard<std::mutex> one(writeMu_);
  std::unique_lock<base::SpinMutex> l(mu_);
  if (resetLocally_ || err_) return {0, err_};
  if (finishedWriting_) return {0, base::Errorf("write on closed stream %d", id_)};
  if (p.empty()) return {0, {}};
  dataForWriting_ = p;
  writing_ = true;
  remainDataLen_ = p.size();
  ++writeReqCnt_;
  writeReqBytes_ += p.size();
  if (red_) return WriteRedundant(p, l);
  bool firstPass = true;
  auto notifyOnFirstPass = [&] {
    if (!firstPass) return;
    firstPass = false;
    ++writeNotifyCnt_;
    l.unlock();
    session_.OnHasStreamData(id_);
    l.lock();
  };
  for (;;) {
    if (remainDataLen_ > 0 && NextFrameLenLocked() + remainDataLen_ <= PacketBufferBytes) {
      if (!nextFrame_) {
        nextFrame_ = wire::GetStreamFrame();
        nextFrame_->StreamID = id_;
      }
      const uint8_t* rest = p.data() + (p.size() - remainDataLen_);
      nextFrame_->Data.insert(nextFrame_->Data.end(), rest, rest + remainDataLen_);
      remainDataLen_ = 0;
      dataForWriting_ = {};
      writing_ = false;
      notifyOnFirstPass();
      break;
    }
    const base::Time deadline = writeDeadline_;
    if (DeadlinePassed(deadline)) {
      // What the framer took is on its way: report it, or a retrying caller sends it twice.
      const size_t taken = p.size() - remainDataLen_;
      dataForWriting_ = {};
      writing_ = false;
      remainDataLen_ = 0;
      ++writeDoneCnt_;
      return {taken, DeadlineError()};
    }
    if (!writing_ || err_) break;
    notifyOnFirstPass();
    l.unlock();
    writeChan_.RecvUntil(deadline, clock_);
    l.lock();
  }
  ++writeDoneCnt_;
  const size_t taken = p.size() - remainDataLen_;
  // The caller's buffer is no longer ours once we return.
  dataForWriting_ = {};
  writing_ = false;
  remainDataLen_ = 0;
  if (err_) return {taken, err_};
  return {p.size(), {}};
}

IOResult StreamImpl::WriteRedundant(std::span<const uint8_t> p,
                                    std::unique_lock<base::SpinMutex>& l) {
  red_->StartWrite(writeOffset_);
  bool firstPass = true;
  for (;;) {
    // A write that completed is reported whole, even when its deadline has passed since.
    if (!writing_ || err_) break;
    const base::Time deadline = writeDeadline_;
    if (DeadlinePassed(deadline)) {
      // Some path may have sent part of the write: the next write starts after the most any
      // path took, or it would reuse offsets the receiver already has with other bytes.
      const ByteCount taken = red_->MostTaken();
      EndRedundantWriteLocked(taken);
      ++writeDoneCnt_;
      return {static_cast<size_t>(taken), DeadlineError()};
    }
    if (firstPass) {
      firstPass = false;
      ++writeNotifyCnt_;
      l.unlock();
      session_.OnHasStreamData(id_);
      l.lock();
      continue;
    }
    l.unlock();
    writeChan_.RecvUntil(deadline, clock_);
    l.lock();
  }
  ++writeDoneCnt_;
  dataForWriting_ = {};
  writing_ = false;
  remainDataLen_ = 0;
  if (err_) return {0, err_};
  return {p.size(), {}};
}

void StreamImpl::EndRedundantWriteLocked(ByteCount advance) {
  writeOffset_ += advance;
  // A Close during the write still owes the FIN: the carrying paths stay ready for it.
  red_->MoveTo(writeOffset_, finishedWriting_);
  dataForWriting_ = {};
  writing_ = false;
  remainDataLen_ = 0;
  SignalWrite();
}

std::pair<ByteCount, bool> StreamImpl::LenOfRedundantDataLocked(protocol::PathID path,
                                                                protocol::PacketNumber acked) {
  if (!writing_) return {0, false};
  const RedundantWrite::Pending r = red_->Refresh(path, acked, dataForWriting_.size());
  if (r.completed) {
    EndRedundantWriteLocked(dataForWriting_.size());
    return {0, false};
  }
  return {r.rest, true};
}

bool StreamImpl::GetRedundantDataLocked(protocol::PathID path, ByteCount frameOffset,
                                        protocol::PacketNumber packetNumber, ByteCount maxLen,
                                        base::Bytes& out) {
  const ByteCount writeLen = writing_ ? dataForWriting_.size() : 0;
  std::optional<RedundantWrite::Piece> piece = red_->Take(path, packetNumber, maxLen, writeLen);
  if (!piece) return false;
  if (frameOffset != piece->frameOffset) {
    LOG_ERROR("CID %x Redundant PathID %d StreamID %d streamOffset %d missmatch innerOffset %d",
              session_.ConnectionID(), path, id_, frameOffset, piece->frameOffset);
  }
  if (frameOffset < writeOffset_) {
    LOG_ERROR("CID %x Redundant PathID %d StreamID %d streamOffset %d missmatch writeOffset %d",
              session_.ConnectionID(), path, id_, frameOffset, writeOffset_);
  }
  const auto from = dataForWriting_.begin() + static_cast<std::ptrdiff_t>(piece->from);
  out.assign(from, from + static_cast<std::ptrdiff_t>(piece->n));
  totalWriteBytes_ += piece->n;
  if (piece->completed) EndRedundantWriteLocked(writeLen);
  return true;
}

void StreamImpl::AddRedWritePath(protocol::PathID path) {
  std::lock_guard<base::SpinMutex> l(mu_);
  if (red_) red_->AddPath(path, writeOffset_);
}

void StreamImpl::DelRedWritePath(protocol::PathID path) {
  std::lock_guard<base::SpinMutex> l(mu_);
  if (red_) red_->DelPath(path);
}

std::pair<ByteCount, bool> StreamImpl::LenOfDataForWriting(protocol::PathID path,
                                                           protocol::PacketNumber acked) {
  std::lock_guard<base::SpinMutex> l(mu_);
  if (err_) return {0, false};
  if (red_) return LenOfRedundantDataLocked(path, acked);
  if (nextFrame_) return {nextFrame_->Data.size(), false};
  return {remainDataLen_, false};
}

bool StreamImpl::GetDataForWriting(protocol::PathID path, ByteCount frameOffset,
                                   protocol::PacketNumber packetNumber, ByteCount maxLen,
                                   base::Bytes& out) {
  std::unique_lock<base::SpinMutex> l(mu_);
  if (err_) return false;
  if (red_) {
    const ByteCount before = totalWriteBytes_;
    if (!GetRedundantDataLocked(path, frameOffset, packetNumber, maxLen, out)) return false;
    const ByteCount given = totalWriteBytes_ - before;
    l.unlock();
    UpdatePathStats(path, 0, given);
    return true;
  }
  ByteCount given = 0;
  // The writer is woken once the lock is released, or it would at once block on it again.
  bool wakeWriter = false;
  // Goes back to the frame pool once the lock is released: the pool's lock is the loop's too.
  std::unique_ptr<wire::StreamFrame> detached;
  if (nextFrame_) {
    detached = std::move(nextFrame_);
    if (detached->Data.size() > maxLen) {
      nextFrame_ = wire::GetStreamFrame();
      nextFrame_->StreamID = id_;
      nextFrame_->Data.assign(detached->Data.begin() + static_cast<std::ptrdiff_t>(maxLen),
                              detached->Data.end());
      detached->Data.resize(maxLen);
    } else {
      wakeWriter = true;
    }
    given = detached->Data.size();
    // The coalesced bytes leave without a copy; the caller's old buffer goes back with the frame.
    out.clear();
    out.swap(detached->Data);
  } else if (writing_) {
    const ByteCount start = dataForWriting_.size() - remainDataLen_;
    given = std::min(maxLen, remainDataLen_);
    out.assign(dataForWriting_.begin() + static_cast<std::ptrdiff_t>(start),
               dataForWriting_.begin() + static_cast<std::ptrdiff_t>(start + given));
    remainDataLen_ -= given;
    if (remainDataLen_ == 0) {
      dataForWriting_ = {};
      writing_ = false;
      wakeWriter = true;
    } else if (remainDataLen_ + NextFrameLenLocked() <= PacketBufferBytes) {
      wakeWriter = true;
    }
  } else {
    return false;
  }
  writeOffset_ += given;
  totalWriteBytes_ += given;
  l.unlock();
  if (detached) wire::PutBack(detached);
  if (wakeWriter) SignalWrite();
  UpdatePathStats(path, 0, given);
  return true;
}

ByteCount StreamImpl::GetStreamFrameOffset(protocol::PathID path) {
  std::lock_guard<base::SpinMutex> l(mu_);
  return red_ ? red_->FrameOffset(path) : writeOffset_;
}

bool StreamImpl::ShouldSendFin() {
  std::lock_guard<base::SpinMutex> l(mu_);
  return finishedWriting_ && !finSent_ && !err_ && !writing_ && !nextFrame_;
}

base::Error StreamImpl::Close() {
  if (LOG_ENABLED(kDebug)) {
    LOG_DEBUG("Close CID %x StreamID %v : %s", session_.ConnectionID(), id_, LogStreamInfos());
  }
  {
    std::lock_guard<base::SpinMutex> l(mu_);
    if (red_) red_->MarkCarryingReady();
    finishedWriting_ = true;
    ctx_->Cancel();
  }
  NoteIfFinished();
  session_.OnHasStreamData(id_);
  if (LOG_ENABLED(kDebug)) {
    LOG_DEBUG("Close CID %x StreamID %v done: %s ", session_.ConnectionID(), id_,
              LogStreamInfos());
  }
  return {};
}

bool StreamImpl::TakeResetLocked() {
  if (rstSent_ || !(resetLocally_ || resetRemotely_) || (finishedWriting_ && finSent_)) {
    return false;
  }
  rstSent_ = true;
  return true;
}

void StreamImpl::EndWithError(const base::Error& err, std::atomic<bool>& flag, const char* what) {
  if (LOG_ENABLED(kDebug)) {
    LOG_DEBUG("%s CID %x StreamID %v : %v", what, session_.ConnectionID(), id_, LogStreamInfos());
  }
  bool reset = false;
  ByteCount finalOffset = 0;
  {
    std::lock_guard<base::SpinMutex> l(mu_);
    if (flag) return;
    flag = true;
    ctx_->Cancel();
    // A reset stream's reader gets only the error: nothing it holds is read any more. After a
    // peer's reset a late frame may still fill a hole before the reader ends.
    if (&flag == &resetLocally_) frameQueue_.DropBehindHoles();
    if (!err_) {
      err_ = err;
      SignalWrite();
      SignalRead();
    }
    reset = TakeResetLocked();
    // A redundant stream counts each path's copy in totalWriteBytes_; the peer checks the
    // final offset against the highest offset it received.
    finalOffset = red_ ? writeOffset_ + red_->MostTaken() : totalWriteBytes_;
  }
  NoteIfFinished();
  if (reset) session_.OnReset(id_, finalOffset);
  if (LOG_ENABLED(kDebug)) {
    LOG_DEBUG("%s CID %x StreamID %v done : %v", what, session_.ConnectionID(), id_,
              LogStreamInfos());
  }
}

void StreamImpl::Reset(base::Error err) { EndWithError(err, resetLocally_, "Reset"); }

// The reader is woken too: once it has read what arrived before the reset, it gets the error
// instead of waiting for data that will never come.
void StreamImpl::RegisterRemoteError(base::Error err) {
  EndWithError(err, resetRemotely_, "RegisterRemoteError");
}

void StreamImpl::Cancel(base::Error err) {
  if (LOG_ENABLED(kDebug)) {
    LOG_DEBUG("Cancel CID %x StreamID %v : %v", session_.ConnectionID(), id_, LogStreamInfos());
  }
  {
    std::lock_guard<base::SpinMutex> l(mu_);
    cancelled_ = true;
    ctx_->Cancel();
    frameQueue_.DropBehindHoles();  // its reader gets only the error from now on
    if (!err_) {
      err_ = err;
      SignalWrite();
      SignalRead();
    }
  }
  NoteIfFinished();
  if (LOG_ENABLED(kDebug)) {
    LOG_DEBUG("Cancel CID %x StreamID %v done : %v", session_.ConnectionID(), id_,
              LogStreamInfos());
  }
}

base::Error StreamImpl::AddStreamFrame(wire::StreamFrame&& frame) {
  bool signal = false;
  base::Error err = AddStreamFrame(std::move(frame), signal);
  // Outside the lock: a reader woken under it would at once block on it again.
  if (signal) SignalRead();
  return err;
}

base::Error StreamImpl::AddStreamFrame(wire::StreamFrame&& frame, bool& signal) {
  signal = false;
  BASE_RETURN_IF_ERROR(flowControl_.UpdateHighestReceived(id_, frame.Offset + frame.DataLen()));
  {
    std::lock_guard<base::SpinMutex> l(mu_);
    const bool fin = frame.FinBit;
    base::Error err = frameQueue_.Push(std::move(frame));
    if (err.Same(ErrDuplicateStreamData())) {
      // A copy of data already read can still bring the end (a redundant sender's other path):
      // a reader waiting for more must see it.
      signal = fin;
    } else if (err) {
      return err;
    } else {
      ++rcvFrameCount_;
      signal = true;
    }
  }
  return {};
}

void StreamImpl::CloseRemote(ByteCount offset) {
  wire::StreamFrame f;
  f.StreamID = id_;
  f.FinBit = true;
  f.Offset = offset;
  (void)AddStreamFrame(std::move(f));
}

bool StreamImpl::Finished() const {
  const bool fr = finishedReading_, fw = finishedWriting_, fs = finSent_,
             rr = resetRemotely_, rs = rstSent_;
  return cancelled_ || (fr && fw && fs) || (rr && rs) || (fr && rs) || (fw && fs && rr);
}

void StreamImpl::Removed() {
  std::lock_guard<base::SpinMutex> l(mu_);
  frameQueue_.DropBehindHoles();
}

base::Error StreamImpl::SetReadDeadline(base::Time t) {
  {
    std::lock_guard<base::SpinMutex> l(mu_);
    readDeadline_ = t;
  }
  SignalRead();
  return {};
}

base::Error StreamImpl::SetWriteDeadline(base::Time t) {
  {
    std::lock_guard<base::SpinMutex> l(mu_);
    writeDeadline_ = t;
  }
  SignalWrite();
  return {};
}

base::Error StreamImpl::SetDeadline(base::Time t) {
  (void)SetReadDeadline(t);
  (void)SetWriteDeadline(t);
  return {};
}

base::Result<ByteCount> StreamImpl::GetBytesRetrans() { return flowControl_.GetBytesRetrans(id_); }
base::Result<ByteCount> StreamImpl::GetBytesSent() { return flowControl_.GetBytesSent(id_); }

void StreamImpl::UpdatePathStats(protocol::PathID path, uint64_t rx, uint64_t tx) {
  if (!enablePathStats_) return;
  streamPathStats_.Update(path, rx, tx, clock_.WallNow().UnixSeconds());
}

std::unordered_map<uint32_t, Stat> StreamImpl::GetPathStats() {
  return streamPathStats_.Collect(clock_.WallNow().UnixSeconds(),
                                  [this](uint32_t path) {
                                    return session_.HasPath(static_cast<protocol::PathID>(path));
                                  });
}

std::string StreamImpl::LogStreamInfos() const {
  return base::Sprintf(
      "cancelled:%v finishedReading:%v finishedWriting:%v resetLocally:%v resetRemotely:%v "
      "finSent:%v rstSent:%v",
      cancelled_.load(), finishedReading_.load(), finishedWriting_.load(), resetLocally_.load(),
      resetRemotely_.load(), finSent_.load(), rstSent_.load());
}

StreamImpl::Counters StreamImpl::GetCounters() const {
  std::lock_guard<base::SpinMutex> l(mu_);
  Counters c{writeReqBytes_,   writeReqCnt_,    writeNotifyCnt_,
             writeChanFailed_.load(), writeDoneCnt_, rcvFrameCount_,
             readChanFailed_.load(),  noSndWindow_.load(), totalWriteBytes_,
             writeOffset_,     readOffset_, 0, 0, 0, {}};
  if (red_) {
    const RedundantWrite::Counters& r = red_->GetCounters();
    c.earlyWriteDoneCnt = r.earlyWriteDone;
    c.allPthWriteDoneCnt = r.allPthWriteDone;
    c.redPthBlockCnt = r.redPthBlock;
    c.redPaths = red_->Paths();
  }
  c.sorterReadPos = frameQueue_.ReadPosition();
  std::tie(c.sorterGaps, c.sorterFrames) = frameQueue_.Status();
  return c;
}

size_t StreamImpl::ChargedGaps() const {
  std::lock_guard<base::SpinMutex> l(mu_);
  return frameQueue_.ChargedGaps();
}

std::pair<size_t, size_t> StreamImpl::FrameQueueStatus() const {
  std::lock_guard<base::SpinMutex> l(mu_);
  return frameQueue_.Status();
}

}  // namespace quic
