/*
 * Runs a SOCKS5 server for TCP CONNECT and UDP ASSOCIATE on one port. AcceptLoop hands connections
 * within the handshake cap to HandleConn tasks, which complete ServerHandshake and then either
 * dial the target through the Handler and pipe bytes, or hold the connection open as the lifetime
 * of a UDP request. UDPReadLoop takes client datagrams, matches them to such a request and sends
 * them on through a per-source socket, whose ReplyLoop carries answers back. A shared State, kept
 * alive by the tasks themselves, holds the tables and counters; cancelling its context closes the
 * listeners and ends both loops.
 */
#include "mpcore/socks5/server.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/net/interfaces.h"
#include "base/net/resolver.h"
#include "mpcore/common/bytespool/bytes_pool.h"
#include "mpcore/socks5/conn_reader.h"
#include "mpcore/socks5/error.h"
#include "mpcore/socks5/udp_packet.h"
#include "mpcore/tunnel/task_pool.h"

namespace corvane::socks5 {

using base::net::UDPAddr;

namespace {

constexpr size_t kDatagramRequest = 65514;
// Ports tried for a listen address with port 0 before the UDP side's error is returned.
constexpr int kEphemeralPortAttempts = 16;

base::Error WriteBytes(base::net::Conn& c, std::initializer_list<uint8_t> b) {
  return c.Write(base::ByteSpan(b.begin(), b.size()));
}

}  // namespace

// Reads greeting, optional login and request, then answers. beforeReply runs once the request is
// accepted and before the success reply is written, so state set there exists when the client
// reads the answer. Errors are returned without closing c, which stays the caller's job.
base::Result<HandshakeResult> ServerHandshake(
    base::net::Conn& c, const Auth* auth, const UDPAddr& local,
    const std::function<void(const HandshakeResult&)>& beforeReply) {
  ConnReader r(c);
  // The method list can be 255 bytes long, so kMaxAddrLen must not drop below that.
  uint8_t buf[kMaxAddrLen];
  if (base::Error e = r.ReadFull(buf, 2)) return e;
  if (buf[0] != 5) return base::Errorf("socks version %d not supported", buf[0]);
  // The offered methods are not looked at: the server picks by its own setting.
  if (base::Error e = r.ReadFull(buf, buf[1])) return e;
  // An auth with an empty user name counts as no login at all.
  if (auth != nullptr && !auth->User.empty()) {
    if (base::Error e = WriteBytes(c, {5, 2})) return e;
    if (base::Error e = r.ReadFull(buf, 2)) return e;
    std::string user(buf[1], '\0'), pass;
    if (base::Error e = r.ReadFull(reinterpret_cast<uint8_t*>(user.data()), user.size())) return e;
    if (base::Error e = r.ReadFull(buf, 1)) return e;
    pass.resize(buf[0]);
    if (base::Error e = r.ReadFull(reinterpret_cast<uint8_t*>(pass.data()), pass.size())) return e;
    if (!auth->Verify(user, pass)) {
      WriteBytes(c, {1, 1});
      return ErrAuthFailed();
    }
    if (base::Error e = WriteBytes(c, {1, 0})) return e;
  } else if (base::Error e = WriteBytes(c, {5, 0})) {
    return e;
  }
  if (base::Error e = r.ReadFull(buf, 3)) return e;
  const uint8_t cmd = buf[1];
  auto target = ReadAddr(r, std::span<uint8_t>(buf, sizeof buf));
  if (!target.ok()) return target.error();
  if (cmd != kCmdConnect && cmd != kCmdUDPAssociate) return SocksError(kErrCommandNotSupported);
  // The reply names the TCP endpoint the client reached. It also serves as the UDP relay address
  // because Server::New puts both listeners on one port.
  auto bound = ParseAddr(local.String());
  if (!bound) return SocksError(kErrAddressNotSupported);
  HandshakeResult res{*target, cmd};
  if (beforeReply) beforeReply(res);
  uint8_t reply[3 + kMaxAddrLen] = {5, 0, 0};
  std::memcpy(reply + 3, bound->Bytes().data(), bound->Len());
  if (base::Error e = c.Write(base::ByteSpan(reply, 3 + bound->Len()))) return e;
  return res;
}

// Can outlive the Server, since each running task holds a StatePtr. assocMu and openMu guard
// separate tables and are not held together.
struct Server::State {
  base::ContextPtr ctx;
  std::optional<Auth> auth;
  std::shared_ptr<Handler> handler;
  ServerOptions opt;
  base::Clock* clock = nullptr;
  std::unique_ptr<base::net::TCPListener> tcp;
  std::shared_ptr<base::net::UDPSocket> udp;
  base::WaitGroup active;
  std::atomic<int> handshaking{0};
  // Set while a limit turns peers away, so each episode is logged once.
  std::atomic<bool> handshakesFull{false}, associationsFull{false};

  using ClientKey = std::pair<std::string, uint16_t>;
  struct Association {
    std::shared_ptr<base::net::PacketConn> pc;
    ClientKey client;
  };
  std::mutex assocMu;
  // Keyed by the source address and port as text: one outgoing socket per client endpoint.
  std::map<std::string, Association> assoc;
  std::map<ClientKey, int> assocPerClient;
  std::set<ClientKey> clientsFull;  // logged as at their cap

  // (client IP text, declared port or 0 for any) -> open ASSOCIATE connections
  std::mutex openMu;
  std::map<ClientKey, int> open;

  // The ASSOCIATE request a datagram from `src` belongs to.
  std::optional<ClientKey> AssociateOf(const UDPAddr& src) {
    // A request declaring port 5000 admits only source port 5000, one declaring 0 admits every
    // port of that IP. The exact key wins, so the cap is charged to the narrower request.
    ClientKey exact{src.ip.String(), src.port}, any{src.ip.String(), 0};
    std::lock_guard<std::mutex> l(openMu);
    if (open.count(exact) > 0) return exact;
    if (open.count(any) > 0) return any;
    return std::nullopt;
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Counts the task before starting it, so Active cannot miss one already running; a refused start
// takes the count back.
base::Error Spawn(const StatePtr& s, std::function<void()> fn) {
  s->active.Add(1);
  base::Error e = tunnel::ConnTasks().Go([s, fn = std::move(fn)] {
    fn();
    s->active.Done();
  });
  if (e) s->active.Done();
  return e;
}

// A client's UDP association counts in `open` while its ASSOCIATE connection lives. It is
// opened before the success reply goes out, since a client may send its first datagram as soon
// as it reads the reply.
class AssociateRequest {
 public:
  AssociateRequest() = default;
  AssociateRequest(const AssociateRequest&) = delete;
  AssociateRequest& operator=(const AssociateRequest&) = delete;
  ~AssociateRequest() {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->openMu);
    // Two requests may share a key: the count goes from 2 to 1 when one ends, and the entry goes
    // with the last, since AssociateOf tests only for presence.
    if (--s_->open[key_] <= 0) s_->open.erase(key_);
  }
  void Open(const StatePtr& s, Server::State::ClientKey key) {
    s_ = s;
    key_ = std::move(key);
    std::lock_guard<std::mutex> l(s_->openMu);
    ++s_->open[key_];
  }

 private:
  StatePtr s_;
  Server::State::ClientKey key_;
};

// Counts a connection in its handshake until it leaves it.
class HandshakeSlot {
 public:
  // AcceptLoop has already added this connection to handshaking; the slot only gives it back.
  explicit HandshakeSlot(const StatePtr& s) : s_(s) {}
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot() { Release(); }
  // Clearing s_ makes a second call do nothing, so the early call in HandleConn and the destructor
  // subtract once between them.
  void Release() {
    if (s_) s_->handshaking.fetch_sub(1, std::memory_order_relaxed);
    s_ = nullptr;
  }

 private:
  StatePtr s_;
};

void HandleConn(const StatePtr& s, std::unique_ptr<base::net::TCPConn> c) {
  const UDPAddr client = c->RemoteAddr();
  HandshakeSlot slot(s);
  c->SetKeepAlive(true);
  c->SetDeadline(s->clock->Now() + s->opt.handshakeTimeout);
  // Declared outside the callback so the entry lasts until this function returns, which for
  // ASSOCIATE is when the drain loop below ends; a failed reply write removes it as well.
  AssociateRequest associate;
  auto hs = ServerHandshake(*c, s->auth ? &*s->auth : nullptr, c->LocalAddr(),
                            [&](const HandshakeResult& r) {
                              if (r.command == kCmdUDPAssociate) {
                                // Only the port is taken from the request; the IP is that of the
                                // TCP peer.
                                associate.Open(s, {client.ip.String(), r.target.Port()});
                              }
                            });
  // The relay phase may last long and must not keep a handshake place.
  slot.Release();
  if (!hs.ok()) {
    LOG_WARN("[Socks5] %s: %v", client.String(), hs.error());
    c->Close();
    return;
  }
  c->SetDeadline(base::Time());
  if (hs->command == kCmdUDPAssociate) {
    // The association lasts as long as its TCP connection.
    uint8_t sink[512];
    while (c->Read(sink, sizeof sink).ok()) {
    }
    c->Close();
    return;
  }
  // The success reply has already gone out, so a failed dial reaches the client only as a closed
  // connection.
  auto remote = s->handler->Dial(client, hs->target);
  if (!remote.ok()) {
    LOG_ERROR("[TCP] %s <-> %s: %v", client.String(), hs->target.String(), remote.error());
    c->Close();
    return;
  }
  LOG_INFO("[TCP] %s <-> %s", client.String(), hs->target.String());
  tunnel::PipeOptions po = s->opt.pipe;
  if (po.clock == nullptr) po.clock = s->clock;
  tunnel::Pipe(*c, **remote, po);
}

// Takes `key` out of the table when it still holds `pc`.
void DropAssociation(const StatePtr& s, const std::string& key,
                     const std::shared_ptr<base::net::PacketConn>& pc) {
  std::lock_guard<std::mutex> l(s->assocMu);
  auto it = s->assoc.find(key);
  if (it == s->assoc.end() || it->second.pc != pc) return;
  if (--s->assocPerClient[it->second.client] <= 0) s->assocPerClient.erase(it->second.client);
  // A place is free again, so the next refusal for this client is logged anew.
  s->clientsFull.erase(it->second.client);
  s->assoc.erase(it);
  if (s->assoc.size() < static_cast<size_t>(s->opt.maxAssociations)) {
    s->associationsFull.store(false, std::memory_order_relaxed);
  }
}

// Carries answers from the remote side to one client until the read deadline passes or a read or
// send fails. HandleDatagram also pushes the deadline on, so traffic in either direction keeps the
// association alive. The table entry goes before the socket is closed, so a later lookup opens a
// fresh association instead of finding a closed socket.
void ReplyLoop(const StatePtr& s, std::shared_ptr<base::net::PacketConn> pc, UDPAddr client,
               std::string key, std::shared_ptr<base::Latch> ready) {
  base::Bytes buf = bytespool::Alloc(kDatagramRequest);
  pc->SetReadDeadline(s->clock->Now() + s->opt.udpIdle);
  ready->Close();
  for (;;) {
    pc->SetReadDeadline(s->clock->Now() + s->opt.udpIdle);
    UDPAddr from;
    auto n = pc->ReadFrom(buf.data(), buf.size(), from);
    if (!n.ok()) break;
    auto src = ParseAddrToSocksAddr(from);
    // Answers that cannot be encoded are dropped singly; a failed send to the client ends the
    // association.
    if (!src) continue;
    auto d = EncodeUDPPacket(*src, base::ByteSpan(buf.data(), *n));
    if (!d.ok()) continue;
    if (s->udp->SendTo(*d, client)) break;
  }
  bytespool::Free(std::move(buf));
  DropAssociation(s, key, pc);
  pc->Close();
}

// The listener's own endpoint, in any of the forms that reach it: a datagram relayed there
// would come back as a new client of this relay.
bool IsListenerItself(const StatePtr& s, const UDPAddr& to) {
  const UDPAddr self = s->udp->LocalAddr();
  if (to.port != self.port) return false;
  // Unspecified and loopback targets on this port are refused even when the listener is bound to
  // another address.
  if (to.ip.Equal(self.ip) || to.ip.IsUnspecified() || to.ip.IsLoopback()) return true;
  // Bound to one address, only that one counts from here on; bound to all, each interface address
  // leads back here.
  if (!self.ip.IsUnspecified() && !self.ip.IsZero()) return false;
  auto ifs = base::net::Interfaces();
  if (!ifs.ok()) return true;  // cannot tell: the safe side
  for (const auto& i : *ifs) {
    for (const auto& a : i.addrs) {
      if (a.ip.Equal(to.ip)) return true;
    }
  }
  return false;
}

// A new association for `src`, within the caps; null when refused (logged).
std::shared_ptr<base::net::PacketConn> OpenAssociation(const StatePtr& s, const UDPAddr& src,
                                                       const std::string& key,
                                                       const Server::State::ClientKey& client,
                                                       const Addr& target) {
  {
    // The lock is released during DialUDP. The cap still holds because the UDP read loop is the
    // only thread that adds associations; others can only remove them meanwhile.
    std::lock_guard<std::mutex> l(s->assocMu);
    auto per = s->assocPerClient.find(client);
    const bool allFull = s->assoc.size() >= static_cast<size_t>(s->opt.maxAssociations);
    if (allFull ||
        (per != s->assocPerClient.end() && per->second >= s->opt.maxAssociationsPerClient)) {
      if (allFull) {
        if (!s->associationsFull.exchange(true, std::memory_order_relaxed)) {
          LOG_WARN("[UDP] %s <-> %s: %d associations open, no more until one ends", key,
                   target.String(), s->opt.maxAssociations);
        }
      } else if (s->clientsFull.insert(client).second) {
        LOG_WARN("[UDP] %s <-> %s: %d associations open for the request of %s port %d", key,
                 target.String(), per->second, client.first, client.second);
      }
      return nullptr;
    }
  }
  auto dialed = s->handler->DialUDP(src, target);
  if (!dialed.ok()) {
    LOG_ERROR("[UDP] %s <-> %s: %v", key, target.String(), dialed.error());
    return nullptr;
  }
  std::shared_ptr<base::net::PacketConn> pc = *dialed;
  {
    std::lock_guard<std::mutex> l(s->assocMu);
    s->assoc[key] = Server::State::Association{pc, client};
    ++s->assocPerClient[client];
  }
  // The reply task is reading before the first datagram goes out, so no reply can come back
  // to an association that is not yet listening.
  auto ready = std::make_shared<base::Latch>();
  if (base::Error e = Spawn(s, [s, pc, src, key, ready] { ReplyLoop(s, pc, src, key, ready); })) {
    LOG_ERROR("[UDP] %s <-> %s: %v", key, target.String(), e);
    DropAssociation(s, key, pc);
    pc->Close();
    return nullptr;
  }
  // Reached only when the task was accepted; after a failed Spawn nobody would close the latch.
  ready->Wait();
  LOG_INFO("[UDP] %s <-> %s", key, target.String());
  return pc;
}

// Runs on the UDP read thread, so DialUDP and the wait for the reply task hold up the next
// datagram. Sources without an open ASSOCIATE and packets that do not decode are dropped without a
// log line.
void HandleDatagram(const StatePtr& s, base::ByteSpan d, const UDPAddr& src) {
  auto client = s->AssociateOf(src);
  if (!client) return;
  auto pkt = DecodeUDPPacket(d);
  if (!pkt.ok()) return;
  // Names are not resolved on this path: such a datagram is logged and lost.
  auto to = pkt->addr.UDPAddr();
  const std::string key = src.String();
  if (to && IsListenerItself(s, *to)) {
    LOG_WARN("[UDP] %s <-> %s: the relay's own address is not a target", key, pkt->addr.String());
    return;
  }
  std::shared_ptr<base::net::PacketConn> pc;
  {
    std::lock_guard<std::mutex> l(s->assocMu);
    auto it = s->assoc.find(key);
    if (it != s->assoc.end()) pc = it->second.pc;
  }
  if (!pc) {
    pc = OpenAssociation(s, src, key, *client, pkt->addr);
    if (!pc) return;
  }
  // A domain target still opens or reuses an association above; only the send is replaced by an
  // error.
  base::Error err =
      to ? pc->WriteTo(pkt->payload, *to) : base::Error::New("no UDP endpoint for a domain target");
  if (err) LOG_ERROR("[UDP] %s <-> %s: %v", key, pkt->addr.String(), err);
  pc->SetReadDeadline(s->clock->Now() + s->opt.udpIdle);
}

// Successive failures wait 5, 10, 20 and so on to 640 milliseconds, then 1 second, as 1280 is
// capped.
constexpr base::Duration kAcceptBackoffFirst = base::Duration::Milliseconds(5);
constexpr base::Duration kAcceptBackoffMax = base::Duration::Seconds(1);
// An episode of accept failures ends once accepting has gone well for this long.
constexpr base::Duration kAcceptCalm = base::Duration::Seconds(1);

void AcceptLoop(const StatePtr& s) {
  base::Duration backoff;  // zero while accepting goes well
  bool failing = false;
  base::Time lastFailure;
  for (;;) {
    auto c = s->tcp->Accept();
    if (!c.ok()) {
      if (s->ctx->IsDone() || c.error().Text() == base::net::kErrClosedText) return;
      // Out of descriptors or memory: retrying at once would only spin.
      if (!failing) {
        LOG_WARN("[Socks5] accept: %v; retrying with back-off", c.error());
        failing = true;
      }
      backoff = backoff == base::Duration() ? kAcceptBackoffFirst
                                            : std::min(backoff * 2, kAcceptBackoffMax);
      lastFailure = s->clock->Now();
      s->ctx->Done().WaitUntil(lastFailure + backoff, *s->clock);
      continue;
    }
    // One success resets the delay, but failing stays set until an accept succeeds at least a
    // second after the last failure, so alternating results do not fill the log.
    backoff = base::Duration();
    if (failing && s->clock->Now() - lastFailure >= kAcceptCalm) {
      LOG_INFO("[Socks5] accepting again");
      failing = false;
    }
    std::unique_ptr<base::net::TCPConn> conn = std::move(*c);
    const UDPAddr peer = conn->RemoteAddr();
    // The increment reserves the place: fetch_add gives the old value, so with a cap of 2 and 2 in
    // progress it returns 2 and the connection is turned away.
    if (s->handshaking.fetch_add(1, std::memory_order_relaxed) >= s->opt.maxHandshakes) {
      s->handshaking.fetch_sub(1, std::memory_order_relaxed);
      if (!s->handshakesFull.exchange(true, std::memory_order_relaxed)) {
        LOG_WARN("[Socks5] %s: %d connections already in their handshake; closing new ones",
                 peer.String(), s->opt.maxHandshakes);
      }
      conn->Close();
      continue;
    }
    s->handshakesFull.store(false, std::memory_order_relaxed);
    // std::function needs a copyable callable, which a captured unique_ptr would prevent, so
    // ownership passes as a raw pointer: HandleConn takes it, or the failure branch does.
    base::net::TCPConn* raw = conn.release();
    if (base::Error e =
            Spawn(s, [s, raw] { HandleConn(s, std::unique_ptr<base::net::TCPConn>(raw)); })) {
      // HandleConn never ran, so no HandshakeSlot gives the place back.
      s->handshaking.fetch_sub(1, std::memory_order_relaxed);
      LOG_WARN("[Socks5] %s: %v", peer.String(), e);
      std::unique_ptr<base::net::TCPConn> refused(raw);
      refused->Close();
    }
  }
}

void UDPReadLoop(const StatePtr& s) {
  for (;;) {
    base::Bytes buf = bytespool::Alloc(kDatagramRequest);
    UDPAddr src;
    auto n = s->udp->RecvFrom(buf.data(), buf.size(), src);
    if (!n.ok()) {
      bytespool::Free(std::move(buf));
      if (s->ctx->IsDone() || n.error().Text() == base::net::kErrClosedText) return;
      continue;
    }
    HandleDatagram(s, base::ByteSpan(buf.data(), *n), src);
    bytespool::Free(std::move(buf));
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(base::ContextPtr ctx, std::string_view addr,
                                                  std::optional<Auth> auth,
                                                  std::shared_ptr<Handler> handler,
                                                  ServerOptions opt) {
  auto s = std::make_shared<State>();
  // A child context, so the destructor can cancel this server without cancelling the caller's.
  s->ctx = base::Context::WithCancel(ctx);
  s->auth = std::move(auth);
  s->handler = std::move(handler);
  s->opt = opt;
  s->clock = opt.clock ? opt.clock : &base::SystemClock();
  auto at = base::net::ResolveAddr(addr);
  if (!at.ok()) return at.error();
  // UDP listens on the TCP listener's port. With port 0 the system picks a port free for TCP
  // only, so another one is tried while the UDP side is taken; the listeners that failed stay
  // open until this returns, so no port is picked twice.
  std::vector<std::unique_ptr<base::net::TCPListener>> taken;
  for (int attempt = 0;; ++attempt) {
    auto tcp = base::net::TCPListener::Listen(*at, *s->clock);
    if (!tcp.ok()) return tcp.error();
    UDPAddr udpAt = *at;
    if (udpAt.port == 0) udpAt.port = (*tcp)->Addr().port;
    auto udp = base::net::UDPSocket::Listen(udpAt, *s->clock);
    if (udp.ok()) {
      s->tcp = std::move(*tcp);
      s->udp = std::move(*udp);
      break;
    }
    taken.push_back(std::move(*tcp));
    // With a fixed port the first UDP failure is final; with port 0 up to 16 ports are tried.
    if (at->port != 0 || attempt + 1 == kEphemeralPortAttempts) return udp.error();
  }
  std::unique_ptr<Server> srv(new Server(std::move(s)));
  // On failure srv is destroyed here, and its destructor cancels and joins what had started.
  if (base::Error e = srv->Start()) return e;
  LOG_INFO("[SOCKS5] server listening at %s", std::string(addr));
  return srv;
}

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

base::Error Server::Start() {
  StatePtr st = s_;
  // The closer first: once it runs, the destructor can end whatever else has started.
  auto closer = base::TrySpawn("socks-close", [st] {
    st->ctx->Done().Wait();
    st->tcp->Close();
    LOG_WARN("[Socks5] Stop listening TCP");
    st->udp->Close();
    LOG_WARN("[Socks5] Stop listening UDP");
  });
  if (!closer.ok()) return closer.error();
  closer_ = std::move(*closer);
  auto accept = base::TrySpawn("socks-accept", [st] { AcceptLoop(st); });
  if (!accept.ok()) return accept.error();
  accept_ = std::move(*accept);
  auto udpRead = base::TrySpawn("socks-udp", [st] { UDPReadLoop(st); });
  if (!udpRead.ok()) return udpRead.error();
  udpRead_ = std::move(*udpRead);
  return {};
}

// Cancelling wakes the closer, which closes both sockets and so ends the two loops; joining
// without it would block. Connection and reply tasks are not waited for.
Server::~Server() {
  s_->ctx->Cancel();
  closer_.Join();
  accept_.Join();
  udpRead_.Join();
}

base::net::UDPAddr Server::Addr() const { return s_->tcp->Addr(); }

// Counts connection tasks and UDP reply tasks alike, as both start through Spawn.
int64_t Server::Active() const { return s_->active.Count(); }

}  // namespace corvane::socks5
