// Ending a session exactly once: the first close request wins, the loop tells the peer what
// the cause calls for, fails the streams with the close error and closes the paths.
#include "base/log.h"
#include "quic/closing.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/public_reset.h"
#include "quic/packet_packer.h"
#include "quic/path.h"
#include "quic/qerr/errors.h"
#include "quic/session.h"

namespace quic {

void Session::RequestClose(CloseError e) {
  if (closeOnce_.exchange(true)) return;
  closeChan_.TrySend(std::move(e));  // room for the single request
}

void Session::CloseLocal(base::Error err) { RequestClose({std::move(err), false}); }
void Session::CloseRemote(base::Error err) { RequestClose({std::move(err), true}); }

base::Error Session::Close(base::Error err) {
  CloseLocal(std::move(err));
  // From the loop itself (a callback it runs) waiting would never end.
  if (loopThread_.load() == std::this_thread::get_id()) return {};
  ctx_->Done().Wait();
  return {};
}

base::Error Session::HandleClose(CloseError e) {
  LOG_ERROR("CID %x run closechan, err: %v remote %v", connectionID_, e.err, e.remote);
  pathSet_.WaitTasksStarted();
  closed_.store(true, std::memory_order_release);
  StopPathManager();
  LOG_INFO("CID %x run closechan end", connectionID_);
  if (!HandshakeComplete()) {
    // The dial must not see a session that never completed as a success.
    base::Error failed = e.err ? e.err : DecideClose(e.err, e.remote).quicError;
    handshakeOutcome_.Fail(failed);
    handshakeChan_.TrySend(HandshakeEvent{0, failed});
  }
  HandleCloseError(e.err, e.remote);
  cryptoTask_.Join();
  {
    std::lock_guard l(closeReasonMu_);
    closeReason_ = e.err;
  }
  ctx_->Cancel(e.err);
  return e.err;
}

void Session::HandleCloseError(const base::Error& err, bool remote) {
  CloseDecision d = DecideClose(err, remote);
  if (d.errorLevelLog) {
    LOG_ERROR("Closing CID %x with error: %s", connectionID_, d.quicError.Text());
  } else {
    LOG_INFO("Closing CID %x", connectionID_);
  }
  streamsMap_->CloseWithError(d.quicError);
  CloseDatagramFlows(d.quicError);
  if (!d.closePaths) return;
  if (d.notice == PeerNotice::kPublicReset) {
    SendPublicReset();
  } else if (d.notice == PeerNotice::kConnectionClose) {
    (void)SendConnectionClose(d.quicError);
  }
  std::vector<std::shared_ptr<Path>> paths = pathSet_.All();
  for (auto& p : paths) p->RequestClose();
  LOG_INFO("CID %x wait for all paths to close", connectionID_);
  for (auto& p : paths) p->WaitClosed();
  LOG_INFO("CID %x all paths closed", connectionID_);
}

void Session::ClosePathForTesting(protocol::PathID id) {
  if (auto p = PathByID(id)) p->RequestClose();
}

void Session::SendPublicReset() {
  auto p0 = Path0();
  if (!p0) return;
  const protocol::PacketNumber pn = p0->LastRcvdPacketNumber();
  LOG_INFO("Sending public reset for connection %x, packet number %d", connectionID_, pn);
  base::Bytes b = wire::WritePublicReset(connectionID_, pn, 0);
  auto n = p0->Conn().Write(b);
  if (n.ok() && *n > 0) totalTxBytes_.fetch_add(*n + protocol::DatagramHeaderOverhead);
}

base::Error Session::SendConnectionClose(const base::Error& quicErr) {
  auto l = pathSet_.Read();
  auto it = l->paths.find(0);
  if (it == l->paths.end()) return {};
  Path& p0 = *it->second;
  p0.SetLeastUnacked(p0.SentPacketHandler().GetLeastUnacked());
  const qerr::QuicError q = qerr::AsQuicError(quicErr);
  auto f = std::make_shared<wire::ConnectionCloseFrame>();
  f->ErrorCode = q.ErrorCode;
  f->ReasonPhrase = q.ErrorMessage;
  auto packed = packer_->PackConnectionClose(f, p0);
  if (!packed.ok()) return packed.error();
  LOG_WARN("CID %x send connection close frame to peer!", connectionID_);
  // Written here, beside the path's writer, so sealed here too.
  base::Result<base::ByteSpan> bytes = packed->raw.WireBytes();
  if (!bytes.ok()) return bytes.error();
  auto n = p0.Conn().Write(*bytes);
  if (!n.ok()) return n.error();
  if (*n > 0) totalTxBytes_.fetch_add(*n + protocol::DatagramHeaderOverhead);
  return {};
}

}  // namespace quic
