/*
 * Carries whole messages between the callers of Read and Write and the session. Outgoing messages
 * are cut into frames that share one sequence number and go to the session's send queue. Incoming
 * frames pass the sorter, and a completed message is charged against the unread limits, then
 * queued for the reader directly or after a stay in the timing queue. The charge stays with the
 * message until it is read or dropped. Close and Cancel store the error before raising the
 * cancelled flag, which ends reading at once.
 */
#include "quic/datagram_flow.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "quic/byte_pools.h"
#include "quic/deadline_error.h"

namespace quic {

namespace {
// A reassembled message sits in a pooled buffer that goes back when the message is done with.
void Release(wire::DatagramFlowFrame& f) {
  if (f.FragPresent) FreeBuffer(std::move(f.Data));
}
// Counts capacity rather than length, since that is the memory held. The cost is computed afresh
// when a charge is returned, so Data must not be reallocated while the message is charged.
size_t DatagramUnreadCost(const wire::DatagramFlowFrame& f) {
  return f.Data.capacity() + kDatagramHeldOverhead;
}
}  // namespace

DatagramFlowImpl::DatagramFlowImpl(DatagramFlowSession& session, protocol::DatagramFlowID id,
                                   base::Clock& clock, Options options)
    : session_(session),
      clock_(clock),
      id_(id),
      creationTime_(clock.Now()),
      redundant_(options.redundant),
      enablePathStats_(options.enablePathStats),
      enableEnhancedDatagram_(options.enableEnhancedDatagram),
      enableSinglePathSmoothing_(options.enableSinglePathSmoothing),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      sessionBudget_(options.sessionBudget),
      reassembleFrameQueue_(kDatagramFlowReassemblyBytes, options.sessionBudget) {}

DatagramFlowImpl::~DatagramFlowImpl() {
  // The session budget is shared with other flows, so what this flow still holds must be handed
  // back, or it would go on counting against them.
  DiscardReceived();
  for (auto& item : timingQueue_.Drain()) {
    UnchargeUnread(DatagramUnreadCost(item.Frame));
    Release(item.Frame);
  }
}

// Asks the flow's own limit first, then the session's, and adds to the flow's total only when both
// agree, so a refusal leaves nothing to undo. The min keeps the unsigned subtraction from
// wrapping.
bool DatagramFlowImpl::ChargeUnread(size_t n) {
  // Only the event loop charges, so the check and the add cannot interleave with another.
  if (n > kDatagramFlowUnreadBytes - std::min(UnreadBytes(), kDatagramFlowUnreadBytes)) {
    return false;
  }
  if (sessionBudget_ && !sessionBudget_->TryCharge(n)) return false;
  unreadBytes_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

void DatagramFlowImpl::UnchargeUnread(size_t n) {
  unreadBytes_.fetch_sub(n, std::memory_order_relaxed);
  if (sessionBudget_) sessionBudget_->Release(n);
}

base::Error DatagramFlowImpl::StoredError() const {
  std::lock_guard<std::mutex> l(errMu_);
  return err_;
}

void DatagramFlowImpl::SetErrorOnce(const base::Error& err) {
  std::lock_guard<std::mutex> l(errMu_);
  if (!err_) err_ = err;
}

// Uses the current writeSeqNum_, so the caller must hold writeMu_ and advance the number once per
// message.
bool DatagramFlowImpl::SendFrame(std::span<const uint8_t> data, protocol::ByteCount offset,
                                 bool frag) {
  auto f = std::make_shared<wire::DatagramFlowFrame>();
  f->FlowID = id_;
  f->SeqNum = writeSeqNum_;
  f->AckPresent = !redundant_;
  f->EnhancementPresent = enableEnhancedDatagram_;
  f->FragPresent = frag;
  f->FragOffset = offset;
  f->DataLenPresent = true;
  f->Data.assign(data.begin(), data.end());
  return !session_.QueueDatagramFrame(std::move(f));
}

IOResult DatagramFlowImpl::Write(std::span<const uint8_t> p) {
  if (base::Error err = StoredError()) return {0, err};
  if (finishedWriting_) return {0, base::Errorf("write on closed datagram flow %d", id_)};
  if (p.empty()) return {0, {}};
  // Longer messages would need fragment offsets that do not fit their 16-bit wire field.
  if (p.size() > kMaxDatagramMessageSize) {
    return {0, base::Errorf("datagram flow %d: message of %d bytes is longer than %d bytes", id_,
                            p.size(), kMaxDatagramMessageSize)};
  }
  // Held over all the fragments, so that no other Write changes the sequence number between them.
  std::lock_guard<std::mutex> l(writeMu_);
  if (!writeDeadline_.IsZero() && !clock_.Now().Before(writeDeadline_)) {
    return {0, DeadlineError()};
  }
  ++writeSeqNum_;
  writeReqCnt_.fetch_add(1, std::memory_order_relaxed);
  writeReqBytes_.fetch_add(p.size(), std::memory_order_relaxed);
  if (p.size() <= kDatagramFragmentSize) {
    if (!SendFrame(p, 0, false)) writeReqDrop_.fetch_add(1, std::memory_order_relaxed);
    return {p.size(), {}};
  }
  size_t i = 0;
  // Strictly greater, so the last piece is never empty and goes out below with frag false: 3000
  // bytes become 1300 at offset 0, 1300 at 1300 and 400 at 2600.
  for (; p.size() - i > kDatagramFragmentSize; i += kDatagramFragmentSize) {
    if (!SendFrame(p.subspan(i, kDatagramFragmentSize), i, true)) {
      // The peer cannot complete a message with a piece missing, so the rest is not queued. The
      // drop counts once per message, and the caller still gets the full size back.
      writeReqDrop_.fetch_add(1, std::memory_order_relaxed);
      return {p.size(), {}};
    }
  }
  if (!SendFrame(p.subspan(i), i, false)) writeReqDrop_.fetch_add(1, std::memory_order_relaxed);
  return {p.size(), {}};
}

IOResult DatagramFlowImpl::Read(std::span<uint8_t> p) {
  // The error is stored before cancelled_ is set, so once cancelled_ is seen it is there.
  if (cancelled_) return {0, StoredError()};
  if (finishedReading_) return {0, base::Error::EOF_()};
  for (;;) {
    if (cancelled_) return {0, StoredError()};
    std::optional<wire::DatagramFlowFrame> frame;
    {
      std::lock_guard<std::mutex> l(rcvMu_);
      if (!rcvQueue_.empty()) {
        frame = std::move(rcvQueue_.front());
        rcvQueue_.pop_front();
      }
    }
    if (frame) {
      UnchargeUnread(DatagramUnreadCost(*frame));
      // A frame without a data length is the peer's end-of-flow marker. It waits its turn in the
      // queue, so messages queued ahead of it are still read.
      if (!frame->DataLenPresent) {
        LOG_DEBUG("Read CID %x Datagram FlowID %d, SeqNum %d finished", session_.ConnectionID(),
                  id_, frame->SeqNum);
        finishedReading_ = true;
        return {0, base::Error::EOF_()};
      }
      const size_t len = frame->DataLen();
      // Counts the full message even for a shorter buffer: 3000 bytes read into 1000 return 1000
      // and count 3000.
      readBytes_.fetch_add(len, std::memory_order_relaxed);
      const size_t n = std::min(p.size(), len);
      if (n > 0) std::memcpy(p.data(), frame->Data.data(), n);
      Release(*frame);
      return {n, {}};
    }
    base::Time deadline;
    {
      std::lock_guard<std::mutex> l(readMu_);
      deadline = readDeadline_;
    }
    if (!deadline.IsZero() && !clock_.Now().Before(deadline)) return {0, DeadlineError()};
    // The channel holds one token, so several arrivals can fold into one wake-up and a token can
    // outlast its message. Hence each pass checks everything again.
    readChan_.RecvUntil(deadline, clock_);
  }
}

// Testing cancelled_ under rcvMu_ pairs with Close, which raises the flag before emptying the
// queue: a message is either queued in time to be discarded there or refused here. The frame is
// moved only when accepted, so the refusal path can still work out its cost.
void DatagramFlowImpl::PushReceived(wire::DatagramFlowFrame&& frame) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> l(rcvMu_);
    // After Close or Cancel nothing is read any more.
    if (!cancelled_ && rcvQueue_.size() < kDatagramReceiveQueueSize) {
      rcvQueue_.push_back(std::move(frame));
      queued = true;
    }
  }
  if (!queued) {
    if (!cancelled_) rcvDropFrames_.fetch_add(1, std::memory_order_relaxed);
    UnchargeUnread(DatagramUnreadCost(frame));
    Release(frame);
    return;
  }
  SignalRead();
}

void DatagramFlowImpl::DiscardReceived() {
  std::deque<wire::DatagramFlowFrame> old;
  {
    std::lock_guard<std::mutex> l(rcvMu_);
    old.swap(rcvQueue_);
  }
  for (auto& f : old) {
    UnchargeUnread(DatagramUnreadCost(f));
    Release(f);
  }
}

base::Error DatagramFlowImpl::AddDatagramFlowFrame(wire::DatagramFlowFrame&& frame, base::Time at,
                                                   uint32_t delayMs) {
  std::lock_guard<std::mutex> l(readMu_);
  rcvTotalFrames_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t seq = frame.SeqNum;
  base::Error err = reassembleFrameQueue_.Push(std::move(frame), clock_.Now());
  rcvBoundDrops_.store(reassembleFrameQueue_.BoundDrops(), std::memory_order_relaxed);
  if (err) {
    if (err.Same(ErrDuplicateDatagramData())) {
      rcvDupFrames_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    if (err.Same(ErrDatagramPieceRefused())) return {};
    return err;
  }
  std::optional<wire::DatagramFlowFrame> msg = reassembleFrameQueue_.Pop(seq);
  if (!msg) return {};
  rcvReasmOKs_.fetch_add(1, std::memory_order_relaxed);
  const size_t cost = DatagramUnreadCost(*msg);
  if (!ChargeUnread(cost)) {
    rcvDropFrames_.fetch_add(1, std::memory_order_relaxed);
    Release(*msg);
    return {};
  }
  if (msg->EnhancementPresent) {
    // With at = 5000 ms and a delay of 35, the message is due at 5035 ms. Its charge was taken
    // above, so PushReceived does not charge again.
    const base::Time release = at + base::Duration::Milliseconds(delayMs);
    if (!timingQueue_.Enqueue(TimingQueue::Item{std::move(*msg), release})) {
      rcvDropFrames_.fetch_add(1, std::memory_order_relaxed);
      UnchargeUnread(cost);
    }
    return {};
  }
  PushReceived(std::move(*msg));
  return {};
}

void DatagramFlowImpl::OnTimer(base::Time now) {
  timingQueue_.OnTimer(now, [this](wire::DatagramFlowFrame&& f) { PushReceived(std::move(f)); });
}

void DatagramFlowImpl::DropExpiredReassemblies(base::Time now) {
  std::lock_guard<std::mutex> l(readMu_);
  reassembleFrameQueue_.DropExpired(now);
}

base::Error DatagramFlowImpl::Close() {
  std::lock_guard<std::mutex> l(writeMu_);
  finishedWriting_ = true;
  ctx_->Cancel();
  SetErrorOnce(base::Error::EOF_());
  cancelled_ = true;
  SignalRead();
  ++writeSeqNum_;
  LOG_DEBUG("Close CID %x Datagram FlowID %d SeqNum %d", session_.ConnectionID(), id_,
            writeSeqNum_);
  // The marker has a sequence number of its own and leaves DataLenPresent unset, which is what the
  // peer's Read looks for.
  auto marker = std::make_shared<wire::DatagramFlowFrame>();
  marker->FlowID = id_;
  marker->SeqNum = writeSeqNum_;
  (void)session_.QueueDatagramFrame(std::move(marker));
  DiscardReceived();
  for (auto& item : timingQueue_.Drain()) {
    UnchargeUnread(DatagramUnreadCost(item.Frame));
    Release(item.Frame);
  }
  return {};
}

void DatagramFlowImpl::Cancel(base::Error err) {
  const protocol::ConnectionID cid = session_.ConnectionID();
  LOG_DEBUG("CID %x Cancel DatagramFlowID %d", cid, id_);
  {
    std::lock_guard<std::mutex> l(writeMu_);
    bool first;
    {
      std::lock_guard<std::mutex> e(errMu_);
      // Test and store share one hold of errMu_, so just one caller counts as first and wakes the
      // reader. A flow already closed keeps its EOF.
      first = !err_;
      if (first) err_ = err;
    }
    cancelled_ = true;
    ctx_->Cancel(err);
    if (first) SignalRead();
  }
  LOG_DEBUG("CID %x Cancel DatagramFlowID %d done", cid, id_);
}

// Reading up to the peer's marker is not enough: finishedWriting_ is set by the local Close alone,
// so the flow stays until closed or cancelled here.
bool DatagramFlowImpl::Finished() const {
  return cancelled_ || (finishedWriting_ && finishedReading_);
}

base::Error DatagramFlowImpl::SetReadDeadline(base::Time t) {
  {
    std::lock_guard<std::mutex> l(readMu_);
    readDeadline_ = t;
  }
  // Makes a blocked Read take up the new deadline. The store has to come first, or Read could go
  // back to waiting on the old one.
  SignalRead();
  return {};
}

base::Error DatagramFlowImpl::SetWriteDeadline(base::Time t) {
  std::lock_guard<std::mutex> l(writeMu_);
  writeDeadline_ = t;
  return {};
}

base::Error DatagramFlowImpl::SetDeadline(base::Time t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

void DatagramFlowImpl::UpdatePathStats(protocol::PathID path, uint64_t rx, uint64_t tx) {
  if (!enablePathStats_) return;
  datagramFlowPathStats_.Update(path, rx, tx, clock_.WallNow().UnixSeconds());
}

std::unordered_map<uint32_t, Stat> DatagramFlowImpl::GetPathStats() {
  return datagramFlowPathStats_.Collect(
      clock_.WallNow().UnixSeconds(),
      [this](uint32_t path) { return session_.HasPath(static_cast<protocol::PathID>(path)); });
}

DatagramFlowImpl::Counters DatagramFlowImpl::GetCounters() const {
  // Needed for writeSeqNum_, which is not atomic. Receive counters may move during the copy, so
  // the figures need not belong to one instant.
  std::lock_guard<std::mutex> l(writeMu_);
  return {rcvTotalFrames_.load(), rcvDupFrames_.load(), rcvReasmOKs_.load(),
          rcvDropFrames_.load(),  readBytes_.load(),    writeReqCnt_.load(),
          writeReqBytes_.load(),  writeReqDrop_.load(), writeSeqNum_,
          rcvBoundDrops_.load()};
}

DatagramFlowFrameSorter::Counts DatagramFlowImpl::SorterStats() const {
  std::lock_guard<std::mutex> l(readMu_);
  return reassembleFrameQueue_.Stats();
}

size_t DatagramFlowImpl::HeldPieces() const {
  std::lock_guard<std::mutex> l(readMu_);
  return reassembleFrameQueue_.HeldPieces();
}

}  // namespace quic
