/*
 * Turns a dialled multipath QUIC client into a pool session, and its streams and datagram flows
 * into connections. The dialer wraps the client in a QuicSession, which asks that client for its
 * current session on each call and opens streams or flows there. What it opens goes into a
 * connection that shares ownership of the client and picks its behaviour by a type fixed at
 * construction. Streams and flows differ most in reading and closing: a stream holds its end back
 * behind its last bytes and drains the peer's side on close.
 */
#include "mpcore/transport/quic_session.h"

#include <utility>

#include "base/log.h"
#include "quic/client.h"
#include "quic/datagram_flow.h"
#include "quic/session.h"
#include "quic/stream.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/connection.h"

namespace corvane::transport {
namespace {

// A stream (connType 0) or a datagram flow (1) of a session as one flow's connection. It keeps
// the client, and so the session its stream refers to, alive: a connection may outlive the
// pool's hold on its session (pruned or stopped while a relay still closes it).
class interConn final : public Connection {
 public:
  interConn(std::shared_ptr<quic::Client> owner, std::shared_ptr<quic::Stream> stream,
            base::net::UDPAddr local, base::net::UDPAddr remote, uint64_t cid, base::Duration drain,
            base::Clock& clock)
      : owner_(std::move(owner)),
        connType_(kStreamConn),
        stream_(std::move(stream)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        associatedCID_(cid),
        drain_(drain),
        clock_(clock) {}
  // A flow is given no drain time, as only closeStream() uses one, and stream_ stays null.
  interConn(std::shared_ptr<quic::Client> owner, std::shared_ptr<quic::DatagramFlow> flow,
            base::net::UDPAddr local, base::net::UDPAddr remote, uint64_t cid, base::Clock& clock)
      : owner_(std::move(owner)),
        connType_(kDatagramConn),
        datagram_(std::move(flow)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        associatedCID_(cid),
        clock_(clock) {}

  uint64_t AssociatedCID() const override { return associatedCID_; }

  // Can block for up to the drain time on a stream whose peer has not finished; a flow is closed
  // without draining.
  base::Error Close() override {
    switch (connType_) {
      case kStreamConn:
        return closeStream();
      case kDatagramConn:
        return datagram_->Close();
      default:
        return unknownType();
    }
  }

  uint32_t ConnID() const override {
    switch (connType_) {
      case kStreamConn:
        return stream_->StreamID();
      case kDatagramConn:
        return datagram_->FlowID();
      default:
        return 0;
    }
  }

  std::unordered_map<uint32_t, quic::Stat> GetPathStats() const override {
    switch (connType_) {
      case kStreamConn:
        return stream_->GetPathStats();
      case kDatagramConn:
        return datagram_->GetPathStats();
      default:
        return {};
    }
  }

  base::net::UDPAddr LocalAddr() const override { return local_; }
  base::net::UDPAddr RemoteAddr() const override { return remote_; }

  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    switch (connType_) {
      case kStreamConn: {
        // Bytes that came with the end are given first, the end on the next call.
        if (pendingReadErr_) return pendingReadErr_;
        // Comes after the check for a held error, so an empty read still reports an end already
        // seen. Without this line a read into no space would give no bytes and no error, which is
        // taken as the end below.
        if (n == 0) return size_t{0};
        quic::IOResult r = stream_->Read(std::span<uint8_t>(p, n));
        if (r.n > 0) {
          // If a 16-byte read gets 7 bytes together with the end, this call returns 7 and the next
          // returns the end. Once set, the error is never cleared, so later reads repeat it.
          pendingReadErr_ = r.err;
          return r.n;
        }
        // No bytes and no error for a non-empty buffer counts as the end, so a caller looping on
        // Read() stops.
        return r.err ? r.err : base::Error::EOF_();
      }
      case kDatagramConn: {
        quic::IOResult r = datagram_->Read(std::span<uint8_t>(p, n));
        // An error wins over the count here, and 0 bytes without an error is a result of length 0,
        // not the end as on a stream.
        if (r.err) return r.err;
        return r.n;
      }
      default:
        return unknownType();
    }
  }

  base::Error Write(base::ByteSpan b) override {
    switch (connType_) {
      case kStreamConn:
        return stream_->Write(b).err;
      case kDatagramConn:
        return datagram_->Write(b).err;
      default:
        return unknownType();
    }
  }

  // closeStream() later replaces a stream's read deadline with its own.
  void SetReadDeadline(base::Time t) override {
    if (connType_ == kStreamConn) (void)stream_->SetReadDeadline(t);
    if (connType_ == kDatagramConn) (void)datagram_->SetReadDeadline(t);
  }
  void SetWriteDeadline(base::Time t) override {
    if (connType_ == kStreamConn) (void)stream_->SetWriteDeadline(t);
    if (connType_ == kDatagramConn) (void)datagram_->SetWriteDeadline(t);
  }

 private:
  static base::Error unknownType() { return base::Error::New("unknown conn type"); }

  // Finishes our side, then reads and drops what the peer still sends until it finishes, the
  // drain time passes or the stream fails, so the peer's last bytes are not answered by a reset.
  base::Error closeStream() {
    // Finishing our side first lets the peer see the end and finish too, which ends the drain
    // early. The error is kept and returned after the drain, whatever the drain meets.
    base::Error closeErr = stream_->Close();
    (void)stream_->SetReadDeadline(clock_.Now() + drain_);
    uint8_t buf[2048];
    base::Error readErr;
    // Only an error leaves the loop. The deadline is one fixed moment, so a peer that keeps
    // sending does not push it back: with a drain of 200 ms, it stays 200 ms after it was set.
    for (;;) {
      quic::IOResult r = stream_->Read(std::span<uint8_t>(buf, sizeof buf));
      if (r.err) {
        readErr = r.err;
        break;
      }
    }
    LOG_DEBUG("clean stream finished: %v", readErr);
    // Reached whether the peer finished or the deadline passed; the drain's own error is only
    // logged.
    stream_->SetReadFinished();
    return closeErr;
  }

  // Declared before the stream and the flow, so it is released after them.
  const std::shared_ptr<quic::Client> owner_;
  const int connType_;
  // Just one of stream_ and datagram_ is set, matching connType_; the switches rely on that.
  std::shared_ptr<quic::Stream> stream_;
  std::shared_ptr<quic::DatagramFlow> datagram_;
  const base::net::UDPAddr local_;
  const base::net::UDPAddr remote_;
  const uint64_t associatedCID_;
  const base::Duration drain_;
  base::Clock& clock_;
  base::Error pendingReadErr_;  // the reading task's own
};

}  // namespace

QuicSession::QuicSession(std::shared_ptr<quic::Client> client, base::Duration streamDrain,
                         base::Clock& clock)
    : client_(std::move(client)), streamDrain_(streamDrain), clock_(clock) {}

QuicSession::~QuicSession() = default;

base::ContextPtr QuicSession::Context() const { return client_->CurrentSession()->Context(); }

base::Result<std::unique_ptr<Connection>> QuicSession::OpenStreamTo(
    const base::net::UDPAddr& remote) {
  // Held for the whole call, so the stream, local address and connection ID come from one session.
  auto s = client_->CurrentSession();
  auto st = s->OpenStream();
  if (!st.ok()) return st.error();
  return std::unique_ptr<Connection>(
      std::make_unique<interConn>(client_, std::move(st).value(), s->LocalAddr(), remote,
                                  s->GetConnectionID(), streamDrain_, clock_));
}

base::Result<std::unique_ptr<Connection>> QuicSession::OpenDatagramFlowTo(
    const base::net::UDPAddr& remote) {
  auto s = client_->CurrentSession();
  auto f = s->OpenDatagramFlow();
  if (!f.ok()) return f.error();
  return std::unique_ptr<Connection>(std::make_unique<interConn>(
      client_, std::move(f).value(), s->LocalAddr(), remote, s->GetConnectionID(), clock_));
}

uint64_t QuicSession::GetConnectionID() const {
  return client_->CurrentSession()->GetConnectionID();
}

base::net::UDPAddr QuicSession::LocalAddr() const { return client_->CurrentSession()->LocalAddr(); }

// Always returns no error. Connections already handed out share this client, so they lose their
// session too.
base::Error QuicSession::Close(base::Error reason) {
  client_->Close(std::move(reason));
  return {};
}

std::string QuicSession::ExportPathInfos() { return client_->CurrentSession()->ExportPathInfos(); }

std::string QuicSession::ExportStreamInfos() {
  return client_->CurrentSession()->ExportStreamInfos();
}

int QuicSession::GetEnablePathNum() const { return client_->CurrentSession()->GetEnablePathNum(); }

QuicSessionDialer::QuicSessionDialer(base::Duration streamDrain, base::Clock& clock)
    : streamDrain_(streamDrain), clock_(clock) {}

base::Result<std::shared_ptr<Session>> QuicSessionDialer::Dial(
    const std::vector<std::string>& addrs, std::shared_ptr<const quic::crypto::TLSConfig> tls,
    const quic::Config& config) {
  // The client and the session get the same clock, because closeStream() works out its deadline
  // from clock_.
  auto client = quic::DialMultiAddrs(addrs, std::move(tls), &config, &clock_);
  if (!client.ok()) return client.error();
  return std::shared_ptr<Session>(
      std::make_shared<QuicSession>(std::move(client).value(), streamDrain_, clock_));
}

}  // namespace corvane::transport
