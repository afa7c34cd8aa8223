/*
 * Accepts UDP datagrams, sorts them by connection ID and runs a task for each session it makes. A
 * reader pulls a batch from its socket, Route finds or creates the session for a datagram, and
 * Pending gathers consecutive packets of one session until another session's packet or the batch's
 * end flushes them. Session tasks remove themselves from the table and leave their handle for a
 * later datagram or Close to join. Readers and session tasks share the tables under mu_, with the
 * generation count and two flags as atomics so that the common path avoids the lock.
 */
#include "quic/server.h"
#include "base/log.h"
#include "base/net/udp_tuning.h"
#include "quic/connection.h"
#include "quic/datagram_batch_reader.h"
#include "quic/internal/handshake/ephemeral_key_cache.h"
#include "quic/internal/handshake/server_config.h"
#include "quic/internal/protocol/byte_order.h"
#include "quic/packet_buffer.h"
#include "quic/pconn_manager.h"

namespace quic {

namespace {

// Writes to the client unless the connection was made silent.
class ServerConn final : public Connection {
 public:
  ServerConn(std::shared_ptr<base::net::UDPSocket> sock, base::net::UDPAddr to,
             std::shared_ptr<std::atomic<bool>> silent)
      : inner_(std::move(sock), {std::move(to)}), silent_(std::move(silent)) {}
  base::Error Close() override { return {}; }  // the socket belongs to the server
  base::net::UDPAddr LocalAddr() const override { return inner_.LocalAddr(); }
  base::Result<size_t> Read(uint8_t*, size_t, base::net::UDPAddr&) override {
    return base::Error::New("server connections are read by the server");
  }
  base::net::UDPAddr RemoteAddr() const override { return inner_.RemoteAddr(); }
  std::vector<base::net::UDPAddr> RemoteAddrs() const override { return inner_.RemoteAddrs(); }
  void SetCurrentRemoteAddr(const base::net::UDPAddr& a) override { inner_.SetCurrentRemoteAddr(a); }
  uint64_t SendErrStats() const override { return inner_.SendErrStats(); }
  base::Result<size_t> Write(base::ByteSpan d) override {
    // Reports the full size, so the sending side sees a normal write and carries on as if the
    // datagram had left.
    if (silent_->load(std::memory_order_relaxed)) return d.size();
    return inner_.Write(d);
  }
  base::Result<size_t> WriteBatch(std::span<const base::ByteSpan> ds) override {
    // The result counts datagrams here, where Write counts bytes.
    if (silent_->load(std::memory_order_relaxed)) return ds.size();
    return inner_.WriteBatch(ds);
  }
  base::Error WriteDatagrams(std::span<const base::ByteSpan> ds, Tally& tally) override {
    // Adds to both totals as a real send would: datagrams of 1200 and 300 bytes add 1500 bytes and
    // 2 datagrams.
    if (silent_->load(std::memory_order_relaxed)) {
      for (base::ByteSpan d : ds) tally.bytes += d.size();
      tally.datagrams += ds.size();
      return {};
    }
    return inner_.WriteDatagrams(ds, tally);
  }

 private:
  ConnImpl inner_;
  // Shared with the ServerConnection and with connections made later through newConn, so one store
  // silences them all.
  std::shared_ptr<std::atomic<bool>> silent_;
};

}  // namespace

// clock_ is a reference, so a clock passed in the options must outlive the server; null selects
// the system clock.
Server::Server(ServerOptions o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  ephemeralKeys_ = std::make_shared<handshake::EphemeralKeyCache>(clock_);
}

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  for (const auto& a : s->o_.listen) {
    auto sock = base::net::UDPSocket::Listen(a, s->clock_);
    if (!sock.ok()) return base::Error::Wrap(sock.error(), "listen udp " + a.String());
    // Every path of every session leaves through this socket: with the default send buffer,
    // a slow link's queue fills it and the writers of the fast links block behind it.
    const base::net::BufferSizes sizes = base::net::SetBufferSizes(**sock, kPconnBufferBytes);
    if (sizes.rcvErr || sizes.sndErr) {
      LOG_WARN("listen socket %v buffers: rcv err %v snd err %v", a, sizes.rcvErr, sizes.sndErr);
    }
    s->socks_.push_back(std::shared_ptr<base::net::UDPSocket>(std::move(*sock)));
  }
  // Readers start only once every socket is bound. Route calls Addrs, which walks socks_ without a
  // lock, so the vector must not change after the first reader runs. It also means a failed bind
  // returns before any task exists.
  for (auto& sock : s->socks_) {
    Server* self = s.get();
    s->readers_.push_back(base::Spawn("gw-reader", [self, sock] { self->Read(sock); }));
  }
  return s;
}

std::vector<base::net::UDPAddr> Server::Addrs() const {
  std::vector<base::net::UDPAddr> out;
  for (const auto& s : socks_) out.push_back(s->LocalAddr());
  return out;
}

// A session counts from its creation until its loop and onClosed have both returned.
size_t Server::SessionCount() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

void Server::Read(std::shared_ptr<base::net::UDPSocket> sock) {
  // No read hold here: one socket serves every session, so its pace is no one session's, and a
  // hold would delay a sparse session beside busy ones. The clients' own holds already gather
  // what a download's ACKs cost here into one read a millisecond.
  DatagramBatchReader reader;
  Pending pending;
  RouteCache cache;
  for (;;) {
    auto n = reader.Read(*sock);
    if (!n.ok()) {
      // Close sets the flag before it closes the sockets, so a read that fails during shutdown
      // ends the reader without a warning.
      if (closing_.load()) return;
      LOG_WARN("[gateway] read from %s: %v", sock->LocalAddr().String(), n.error());
      return;
    }
    const base::Time now = clock_.Now();
    for (size_t i = 0; i < *n; ++i) {
      PacketBuffer buf = reader.Take(i);
      // One count runs across all readers, so with dropEvery 3 the 3rd, 6th and 9th datagrams of
      // the whole server are dropped, whichever socket they came in on.
      const uint64_t k = received_.fetch_add(1) + 1;
      if (!buf.Held() || (o_.dropEvery > 0 && k % o_.dropEvery == 0)) continue;
      Route(sock, std::move(buf), reader.From(i), now, pending, cache);
    }
    pending.Flush();
  }
}

void Server::Route(const std::shared_ptr<base::net::UDPSocket>& sock, PacketBuffer buf,
                   const base::net::UDPAddr& from, base::Time rcvTime, Pending& out,
                   RouteCache& cache) {
  const base::Bytes& d = buf.Data();
  // One flag byte plus the 8-byte connection ID makes 9, so the read below cannot run short.
  if (d.size() < 9 || (d[0] & wire::kFlagConnectionID) == 0) return;
  base::ByteReader peek(base::ByteSpan(d).subspan(1, 8));
  const protocol::ConnectionID cid = *protocol::LittleEndian.ReadUint64(peek);
  if (endedPending_.load(std::memory_order_acquire)) ReapEnded();

  // sc is filled on a table hit or for a new session; on a cache hit the batch's pending
  // session is the one. The count is read before that session is used, so one that ended
  // before this datagram was read is looked up (and not found) rather than routed to.
  ServerConnection sc;
  const Session* session = nullptr;
  std::atomic<bool>* silent = nullptr;
  if (cache.cid == cid && cache.session != nullptr && cache.session == out.session.get() &&
      cache.generation == generation_.load(std::memory_order_acquire)) {
    session = cache.session;
    silent = cache.silent.get();
  } else {
    {
      std::lock_guard l(mu_);
      if (auto it = sessions_.find(cid); it != sessions_.end()) sc = it->second;
      // Read under the same lock as the lookup, so the two match. If the lookup saw 4 and a
      // session then ends, the count becomes 5 and the next datagram goes back to the table.
      cache.generation = generation_.load(std::memory_order_relaxed);
    }
    cache.cid = cid;
    // Null when nothing was found, and a null entry never counts as a hit, so an unknown ID is
    // looked up each time.
    cache.session = sc.session.get();
    cache.silent = sc.silent;
    session = sc.session.get();
    silent = sc.silent.get();
  }
  const protocol::VersionNumber version = session ? session->GetVersion() : protocol::VersionUnknown;
  base::ByteReader r(d);
  auto hdr = wire::ParsePublicHeader(r, protocol::PerspectiveClient, version);
  if (!hdr.ok()) {
    LOG_DEBUG("[gateway] error parsing packet from %s: %v", from.String(), hdr.error());
    return;
  }
  if (!session) {
    // Only a packet that carries a version may open a connection; a late packet for an ended
    // session without one is dropped here.
    if (!hdr->VersionFlag || closing_.load()) return;
    if (!protocol::IsSupportedVersion(o_.versions, hdr->VersionNumber)) {
      base::Bytes vn = wire::ComposeVersionNegotiation(cid, o_.versions);
      (void)sock->SendTo(vn, from);
      return;
    }
    sc.silent = std::make_shared<std::atomic<bool>>(false);
    sc.conn = std::make_shared<ServerConn>(sock, from, sc.silent);
    SessionParams p;
    p.perspective = protocol::PerspectiveServer;
    p.connectionID = cid;
    p.version = hdr->VersionNumber;
    p.conn = sc.conn;
    p.config = o_.config;
    p.clock = &clock_;
    p.scfg = o_.scfg;
    p.ephemeralKeys = ephemeralKeys_;
    p.supportedVersions = o_.versions;
    p.serverIdleTimeout = o_.idle;
    p.newConn = [silent = sc.silent](std::shared_ptr<base::net::UDPSocket> s, base::net::UDPAddr to) {
      return std::make_shared<ServerConn>(std::move(s), std::move(to), silent);
    };
    p.serverMaxIncomingStreams = o_.maxIncomingStreams;
    p.localAddrs = Addrs();
    auto s = Session::New(std::move(p));
    if (!s.ok()) {
      LOG_ERROR("[gateway] CID %x session: %v", cid, s.error());
      return;
    }
    sc.session = *s;
    session = sc.session.get();
    silent = sc.silent.get();
    // The table entry and the task handle go in under one lock. A session that ends at once must
    // wait for mu_ before removing itself, so its ID reaches ended_ only after tasks_ holds the
    // handle to join.
    std::lock_guard l(mu_);
    sessions_[cid] = sc;
    cache.generation = generation_.load(std::memory_order_relaxed);
    cache.session = session;
    cache.silent = sc.silent;
    // The copy of sc keeps the session and its connection alive until the task is done, even after
    // the table entry is erased. The callbacks run without mu_, so they may call SessionCount.
    tasks_[cid] = base::Spawn("gw-session", [this, sc, cid] {
      if (o_.onSession) o_.onSession(sc);
      base::Error err = sc.session->Run();
      if (o_.onClosed) o_.onClosed(sc, err);
      std::lock_guard l(mu_);
      sessions_.erase(cid);
      generation_.fetch_add(1, std::memory_order_acq_rel);
      ended_.push_back(cid);
      endedPending_.store(true, std::memory_order_release);
    });
  }
  if (silent->load(std::memory_order_relaxed)) return;
  ReceivedPacket p;
  p.remoteAddr = from;
  p.headerLength = r.Pos();
  p.publicHeader = std::move(*hdr);
  p.buffer = std::move(buf);
  p.rcvTime = rcvTime;
  p.rcvPconn = sock;
  // A change of session hands over what was gathered, which keeps arrival order: datagrams for A,
  // A, B, A become calls with 2, 1 and 1 packets. On a cache hit the sessions are equal, so the
  // empty sc.session is never moved in.
  if (out.session.get() != session) {
    out.Flush();
    out.session = std::move(sc.session);
  }
  out.packets.push_back(std::move(p));
}

void Server::Pending::Flush() {
  // The first flush of a batch finds no session and does nothing. The reset below also makes the
  // next batch's first datagram miss the route cache.
  if (session && !packets.empty()) session->HandlePackets(packets);
  packets.clear();
  session.reset();  // an ended session is not kept alive by its reader
}

void Server::ReapEnded() {
  std::vector<base::Task> done;
  {
    std::lock_guard l(mu_);
    // The flag is set and cleared under mu_ together with ended_, so an ID added after this block
    // raises it again. A second reader that saw the same flag finds the list empty and joins
    // nothing.
    endedPending_.store(false, std::memory_order_relaxed);
    for (auto cid : ended_) {
      if (auto it = tasks_.find(cid); it != tasks_.end()) {
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    ended_.clear();
  }
  // These tasks have already finished their locked cleanup, so the join is short, and doing it
  // outside mu_ keeps other readers and sessions moving.
  for (auto& t : done) t.Join();
}

void Server::Close() {
  // Later calls return at once, so the destructor may follow an explicit Close.
  if (closing_.exchange(true)) return;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard l(mu_);
    // Copied out so that sessions are closed without mu_, which their tasks need in order to
    // remove themselves.
    for (auto& [cid, sc] : sessions_) open.push_back(sc.session);
  }
  for (auto& s : open) s->Close({});
  for (auto& s : socks_) (void)s->Close();
  // Readers go first because they are what adds session tasks; after this the task table can no
  // longer grow.
  for (auto& t : readers_) t.Join();
  std::map<protocol::ConnectionID, base::Task> tasks;
  {
    std::lock_guard l(mu_);
    // Joining under mu_ would deadlock, since a session task takes it as its last step.
    tasks.swap(tasks_);
  }
  for (auto& [cid, t] : tasks) t.Join();
}

Server::~Server() { Close(); }

}  // namespace quic
