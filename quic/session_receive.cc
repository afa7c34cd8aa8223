// Received packets: the reader's hand-over, their handling on the loop (path lookup, opening,
// frame dispatch), the list of packets that arrive before their keys, and each frame's effect.
#include <algorithm>
#include <array>

#include "base/log.h"
#include "quic/datagram_batch_reader.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/log_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/path.h"
#include "quic/qerr/errors.h"
#include "quic/session.h"

namespace quic {

namespace {

// Received packets the loop takes from its queue under one lock.
constexpr size_t kReceiveDrainBatch = 16;
// Queued packets from which on a reader opens what it hands over: the loop is then the slower
// of the two, and the AEAD work is the largest share of its work per packet.
constexpr size_t kOpenOnReaderBacklog = 2 * kReceiveDrainBatch;
// Packets of one hand-over that a reader may handle itself when it finds the loop parked: a
// whole read, since at such a pace the reader holds its next read anyway (ReadHold).
constexpr size_t kRunOnReaderMax = kReadBatch;
// ...and the session's pace below which it may (bytes a second received and sent): 120 Mbit/s,
// where the loop's work for a datagram is a small part of its spacing; loopback moves 1-3
// Gbit/s, where the reader is better off reading the next batch meanwhile.
constexpr int64_t kRunOnReaderRate = 15000000;
constexpr base::Duration kPaceGapCap = base::Duration::Milliseconds(2);

}  // namespace

void Session::HandlePacket(ReceivedPacket p) { HandlePackets({&p, 1}); }

void Session::HandlePackets(std::span<ReceivedPacket> ps) {
  if (HandOverPackets(ps, true)) RunReceivedOrWake();
}

bool Session::HandOverPackets(std::span<ReceivedPacket> ps, bool mayRunHere) {
  uint64_t bytes = 0;
  for (const ReceivedPacket& p : ps) bytes += p.buffer.Len() + protocol::DatagramHeaderOverhead;
  rcvTotalPackets_.fetch_add(ps.size(), std::memory_order_relaxed);
  totalRxBytes_.fetch_add(bytes, std::memory_order_relaxed);
  const size_t queued = receivedPackets_.Size();
  if (readersMayOpen_.load(std::memory_order_acquire) && queued >= kOpenOnReaderBacklog) {
    for (ReceivedPacket& p : ps) OpenEarly(p);
  }
  // Only after the handshake (readersMayOpen_ comes with the final keys), only a few packets
  // onto an empty queue, and only while the session moves data slowly: a backlog means the
  // loop is busy, and on a fast link reading the next batch while the loop handles this one
  // is worth the wake.
  const bool slow = SlowPace(ps);
  const bool runHere = mayRunHere && slow && queued == 0 && ps.size() <= kRunOnReaderMax &&
                       readersMayOpen_.load(std::memory_order_acquire);
  if (const size_t dropped = receivedPackets_.TrySendAll(ps, !runHere)) {
    rcvDropPackets_.fetch_add(dropped, std::memory_order_relaxed);
    if (dropped == ps.size()) return false;
  }
  return runHere;
}

bool Session::SlowPace(std::span<const ReceivedPacket> ps) {
  if (ps.empty()) return false;
  const base::Time at = ps.front().rcvTime.IsZero() ? clock_.Now() : ps.front().rcvTime;
  const int64_t moved = static_cast<int64_t>(totalRxBytes_.load(std::memory_order_relaxed) +
                                             totalTxBytes_.load(std::memory_order_relaxed));
  const int64_t last = lastHandOver_.exchange(at.Nanos(), std::memory_order_relaxed);
  const int64_t lastMoved = lastMoved_.exchange(moved, std::memory_order_relaxed);
  // Clamped so that one long silence does not count as a slow link for long. Readers of
  // several sockets may lose each other's updates: the averages only steer the choice.
  const int64_t gap = std::clamp<int64_t>(at.Nanos() - last, 0, kPaceGapCap.Nanos());
  const int64_t bytes = std::clamp<int64_t>(moved - lastMoved, 0, int64_t{1} << 30);
  int64_t avgGap = paceGap_.load(std::memory_order_relaxed);
  int64_t avgBytes = paceBytes_.load(std::memory_order_relaxed);
  avgGap += (gap - avgGap) / 8;
  avgBytes += (bytes - avgBytes) / 8;
  paceGap_.store(avgGap, std::memory_order_relaxed);
  paceBytes_.store(avgBytes, std::memory_order_relaxed);
  // Bytes both ways: a gateway that hears one ACK a millisecond may be sending a gigabit.
  return avgBytes * 1000000000 < kRunOnReaderRate * std::max<int64_t>(avgGap, 1);
}

void Session::RunReceivedOrWake() {
  // A turn held elsewhere means the loop is awake (or another reader runs it): the wake makes
  // sure the queued packets are seen once the holder lets go.
  std::unique_lock turn(loopTurn_, std::try_to_lock);
  if (!turn.owns_lock() || !readersMayRun_ || closeOnce_.load()) {
    if (turn.owns_lock()) turn.unlock();
    receivedPackets_.Wake();
    return;
  }
  const std::thread::id loop = loopThread_.load();
  loopThread_.store(std::this_thread::get_id());
  readerSteps_.fetch_add(1, std::memory_order_relaxed);
  RunReceivedStep();
  loopThread_.store(loop);
  // The parked loop chose its sources before this ran: a send pass that stopped at a full
  // queue needs the loop to watch the writer's signal.
  const bool wakeLoop = sendBlocked_;
  turn.unlock();
  if (wakeLoop) sendingScheduled_.TrySend(true);
  // A packet that failed to open ends the step early: what is left is the loop's.
  if (receivedPackets_.Size() > 0) receivedPackets_.Wake();
}

void Session::RunReceivedStep() {
  const uint64_t handledBefore = triggerRcvCnt_;
  auto p = receivedPackets_.TryRecv();
  if (!p) return;
  const bool afterEvent = HandleReceived(std::move(*p));
  JudgeDeferredRTOs(triggerRcvCnt_ - handledBefore);
  if (afterEvent) AfterEventSteps(nullptr);
  // The parked loop's timer was set before this ran.
  MaybeResetTimer();
}

void Session::OpenEarly(ReceivedPacket& p) {
  if (p.opened || p.publicHeader.ResetFlag || p.publicHeader.VersionFlag) return;
  base::Bytes& b = p.buffer.Data();
  if (p.headerLength > b.size()) return;
  std::span<uint8_t> payload(b.data() + p.headerLength, b.size() - p.headerLength);
  // In place: a failed open leaves the ciphertext as it was, and the loop tries again and
  // handles the failure as it handles any.
  handshake::OpenResult r = cryptoSetup_->Open(payload, payload, p.publicHeader.PacketNumber,
                                               base::ByteSpan(b.data(), p.headerLength));
  if (r.error) return;
  p.opened = true;
  p.openedLevel = r.level;
  p.openedFrom = static_cast<size_t>(r.plaintext.data() - b.data());
  p.openedLen = r.plaintext.size();
  readerOpened_.fetch_add(1, std::memory_order_relaxed);
}

bool Session::HandleReceived(ReceivedPacket p) {
  ReadWakeBatch<StreamImpl>::Scope wakes(readWakes_);
  ++triggerRcvCnt_;
  base::Error err = HandlePacketImpl(p);
  if (err) {
    if (err.Code() == qerr::DecryptionFailure) {
      TryQueueingUndecryptablePacket(std::move(p));
    } else {
      LOG_ERROR("CID %x handle received packets err:%v, close local", connectionID_, err);
      CloseLocal(err);
    }
    return false;
  }
  if (!HandshakeComplete()) return true;
  // What is queued now and no more, so a flood cannot keep the loop from its timers; taken a
  // batch per lock.
  std::array<ReceivedPacket, kReceiveDrainBatch> batch;
  size_t handled = 1;
  for (size_t left = receivedPackets_.Size(); left > 0;) {
    const size_t got = receivedPackets_.TryRecvInto({batch.data(), std::min(left, batch.size())});
    if (got == 0) break;
    left -= got;
    for (size_t k = 0; k < got; ++k) {
      ReceivedPacket next = std::move(batch[k]);
      if (++handled % kReadWakeEvery == 0) readWakes_.Flush();
      ++triggerRcvCnt_;
      base::Error e = HandlePacketImpl(next);
      if (!e) continue;
      if (e.Code() == qerr::DecryptionFailure) {
        TryQueueingUndecryptablePacket(std::move(next));
        continue;
      }
      LOG_ERROR("CID %x handle received packets err:%v, close local", connectionID_, e);
      CloseLocal(e);
      return false;
    }
  }
  return true;
}

base::Error Session::HandlePacketImpl(ReceivedPacket& p) {
  const wire::PublicHeader& hdr = p.publicHeader;
  // The crypto setup keeps a nonce only once this packet opens with it.
  if (perspective_ == protocol::PerspectiveClient && !hdr.DiversificationNonce.empty() &&
      !HandshakeComplete()) {
    cryptoSetup_->SetDiversificationNonce(hdr.DiversificationNonce);
  }
  if (p.rcvTime.IsZero()) p.rcvTime = clock_.Now();
  auto path = PathByID(hdr.PathID);
  if (!path) {
    auto made = PathFromRemote(p);
    if (!made.ok()) return made.error();
    path = *made;
    if (!path) return {};  // unknown path: dropped
  }
  bool opened = false;
  base::Error err = path->HandlePacketImpl(p, opened);
  // Only a packet that opened and was new counts as activity: forged clear-text headers and
  // replays must not keep a dead session alive.
  if (opened) {
    lastNetworkActivityTime_ = p.rcvTime;
    keepAlivePingSent_.store(false, std::memory_order_relaxed);
  }
  return err;
}

void Session::TryQueueingUndecryptablePacket(ReceivedPacket p) {
  const protocol::PacketNumber pn = p.publicHeader.PacketNumber;
  const size_t before = undecryptablePackets_.Size();
  const base::net::UDPAddr from = p.remoteAddr;
  const size_t dataLen = p.Data().size();
  switch (undecryptablePackets_.Offer(std::move(p), HandshakeComplete() || finalKeysInUse_,
                                      !receivedTooManyUndecryptablePacketsTime_.IsZero())) {
    case UndecryptableOutcome::kDroppedAfterHandshake:
      LOG_DEBUG("Received undecryptable packet from %s after the handshake: %#v, %d bytes data",
                from.String(), pn, dataLen);
      break;
    case UndecryptableOutcome::kDroppedFirstOverflow:
      receivedTooManyUndecryptablePacketsTime_ = clock_.Now();
      MaybeResetTimer();
      [[fallthrough]];
    case UndecryptableOutcome::kDroppedFull:
      LOG_INFO("Dropping undecrytable packet 0x%x (undecryptable packet queue full)", pn);
      break;
    case UndecryptableOutcome::kQueued:
      LOG_INFO("Queueing packet 0x%x for later decryption, queue len: %d", pn, before);
      break;
  }
}

base::Error Session::HandleFrames(const ackhandler::FrameList& frames, Path& path) {
  NoteRemoteCandidateUse(path, frames);
  for (const auto& fp : frames) {
    if (!fp) return base::Error::New("Session BUG: unexpected frame type");
    wire::LogFrame(*fp, false);
    base::Error err;
    switch (fp->Kind()) {
      case wire::FrameKind::kStream:
        err = HandleStreamFrame(static_cast<wire::StreamFrame&>(*fp), path);
        break;
      case wire::FrameKind::kAck:
        err = HandleAckFrame(static_cast<const wire::AckFrame&>(*fp));
        break;
      case wire::FrameKind::kStopWaiting: {
        auto& f = static_cast<const wire::StopWaitingFrame&>(*fp);
        if (f.LeastUnacked != 0) path.ReceivedPacketHandler().SetLowerLimit(f.LeastUnacked - 1);
        break;
      }
      case wire::FrameKind::kWindowUpdate:
        err = HandleWindowUpdateFrame(static_cast<const wire::WindowUpdateFrame&>(*fp));
        break;
      case wire::FrameKind::kBlocked:
        peerBlocked_ = true;
        break;
      case wire::FrameKind::kRstStream:
        err = HandleRstStreamFrame(static_cast<const wire::RstStreamFrame&>(*fp));
        break;
      case wire::FrameKind::kConnectionClose: {
        auto& f = static_cast<const wire::ConnectionCloseFrame&>(*fp);
        CloseRemote(qerr::Error(f.ErrorCode, f.ReasonPhrase));
        break;
      }
      case wire::FrameKind::kGoaway:
        err = base::Error::New("unimplemented: handling GOAWAY frames");
        break;
      case wire::FrameKind::kPing:
        HandlePingFrame(static_cast<const wire::PingFrame&>(*fp), path);
        break;
      case wire::FrameKind::kClosePath:
        HandleClosePathFrame(static_cast<const wire::ClosePathFrame&>(*fp), path);
        break;
      case wire::FrameKind::kAddAddress:
        err = HandleAddAddressFrame(static_cast<const wire::AddAddressFrame&>(*fp));
        break;
      case wire::FrameKind::kPathInfo:
        HandlePathInfoFrame(static_cast<const wire::PathInfoFrame&>(*fp), path);
        break;
      case wire::FrameKind::kDatagramFlow:
        err = HandleDatagramFlowFrame(static_cast<wire::DatagramFlowFrame&>(*fp), path);
        break;
      case wire::FrameKind::kPaths:
        HandlePathsFrame(static_cast<const wire::PathsFrame&>(*fp), path);
        break;
      default:
        err = base::Error::New("Session BUG: unexpected frame type");
    }
    if (!err) continue;
    const std::string& t = err.Text();
    if (t == "SentPacketHandler: Duplicate or out-of-order ACK" ||
        t == "WINDOW_UPDATE received for an already closed stream") {
      continue;
    }
    if (t == "RST_STREAM received for unknown stream") {
      if (uint64_t held = 0; unknownResetLog_.Allow(clock_.Now(), held)) {
        LOG_ERROR("Ignoring error in session: %s%s", t, HeldBackText(held));
      }
      continue;
    }
    return err;
  }
  return {};
}

base::Error Session::HandleStreamFrame(wire::StreamFrame& f, Path& path) {
  auto s = streamsMap_->GetOrOpenStream(f.StreamID);
  if (!s.ok()) return s.error();
  if (!*s) {
    ++nilStreamCnt_;
    LOG_DEBUG(
        "CID %x receive Streamframe(StreamID:%d DataLen:%v Offset:%v Fin:%v DataLenPresent:%v) "
        "on closed stream.",
        connectionID_, f.StreamID, f.Data.size(), f.Offset, f.FinBit, f.DataLenPresent);
    return {};
  }
  if (f.FinBit) {
    LOG_DEBUG("CID %x StreamID %d RecvFin(DataLen:%v Offset:%v Fin:%v DataLenPresent:%v)",
              connectionID_, f.StreamID, f.Data.size(), f.Offset, f.FinBit, f.DataLenPresent);
  }
  (*s)->UpdatePathStats(path.PathID(), f.Data.size(), 0);
  bool wake = false;
  base::Error err = (*s)->AddStreamFrame(std::move(f), wake);
  if (wake) readWakes_.Wake(*s);
  return err;
}

base::Error Session::HandleAckFrame(const wire::AckFrame& f) {
  auto path = PathByID(f.PathID);
  if (!path) return {};
  if (base::Error e = path->SentPacketHandler().ReceivedAck(f, path->LastRcvdPacketNumber(),
                                                           path->LastNetworkActivityTime())) {
    return e;
  }
  if (path->PathID() != 0) {
    auto p0 = Path0();
    auto srtt = path->RTTStats()->SmoothedRTT();
    if (p0 && srtt > p0->RTTStats()->SmoothedRTT()) p0->RTTStats()->UpdateSessionRTT(srtt);
  }
  return {};
}

base::Error Session::HandleWindowUpdateFrame(const wire::WindowUpdateFrame& f) {
  if (f.StreamID != 0) {
    auto s = streamsMap_->GetOrOpenStream(f.StreamID);
    if (!s.ok()) return s.error();
    if (!*s) return base::Error::New("WINDOW_UPDATE received for an already closed stream");
  }
  auto r = flowControlManager_->UpdateWindow(f.StreamID, f.ByteOffset);
  if (!r.ok()) return r.error();
  if (*r) ScheduleSending();
  return {};
}

base::Error Session::HandleRstStreamFrame(const wire::RstStreamFrame& f) {
  auto s = streamsMap_->GetOrOpenStream(f.StreamID);
  if (!s.ok()) return s.error();
  if (!*s) return base::Error::New("RST_STREAM received for unknown stream");
  (*s)->RegisterRemoteError(base::Error::New(base::Sprintf("RST_STREAM received with code %d", f.ErrorCode)));
  return flowControlManager_->ResetStream(f.StreamID, f.ByteOffset);
}

}  // namespace quic
