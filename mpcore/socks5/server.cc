#include "mpcore/socks5/server.h"

#include <memory>
#include <vector>

#include "base/format.h"
#include "base/log.h"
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

base::Result<HandshakeResult> ServerHandshake(
    base::net::Conn& c, const Auth* auth, const UDPAddr& local,
    const std::function<void(const HandshakeResult&)>& beforeReply) {
  ConnReader r(c);
  uint8_t buf[kMaxAddrLen];
  if (base::Error e = r.ReadFull(buf, 2)) return e;
  if (buf[0] != 5) return base::Errorf("socks version %d not supported", buf[0]);
  // The offered methods are not looked at: the server picks by its own setting.
  if (base::Error e = r.ReadFull(buf, buf[1])) return e;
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
  auto bound = ParseAddr(local.String());
  if (!bound) return SocksError(kErrAddressNotSupported);
  HandshakeResult res{*target, cmd};
  if (beforeReply) beforeReply(res);
  uint8_t reply[3 + kMaxAddrLen] = {5, 0, 0};
  std::memcpy(reply + 3, bound->Bytes().data(), bound->Len());
  if (base::Error e = c.Write(base::ByteSpan(reply, 3 + bound->Len()))) return e;
  return res;
}

struct Server::State {
  base::ContextPtr ctx;
  std::optional<Auth> auth;
  std::shared_ptr<Handler> handler;
  ServerOptions opt;
  base::Clock* clock = nullptr;
  std::unique_ptr<base::net::TCPListener> tcp;
  std::shared_ptr<base::net::UDPSocket> udp;
  base::WaitGroup active;

  std::mutex assocMu;
  std::map<std::string, std::shared_ptr<base::net::PacketConn>> assoc;

  // (client IP text, declared port or 0 for any) -> open authenticated ASSOCIATE connections
  std::mutex authMu;
  std::map<std::pair<std::string, uint16_t>, int> authed;

  bool HasUser() const { return auth && !auth->User.empty(); }
  bool Authenticated(const UDPAddr& src) {
    const std::string ip = src.ip.String();
    std::lock_guard<std::mutex> l(authMu);
    return authed.count({ip, src.port}) > 0 || authed.count({ip, 0}) > 0;
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

void Spawn(const StatePtr& s, std::function<void()> fn) {
  s->active.Add(1);
  tunnel::ConnTasks().Go([s, fn = std::move(fn)] {
    fn();
    s->active.Done();
  });
}

// A logged-in client's UDP association counts in `authed` while its TCP connection lives. It
// is opened before the success reply goes out, since a client may send its first datagram as
// soon as it reads the reply.
class AssociationLogin {
 public:
  AssociationLogin() = default;
  AssociationLogin(const AssociationLogin&) = delete;
  AssociationLogin& operator=(const AssociationLogin&) = delete;
  ~AssociationLogin() {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->authMu);
    if (--s_->authed[key_] <= 0) s_->authed.erase(key_);
  }
  void Open(const StatePtr& s, std::pair<std::string, uint16_t> key) {
    s_ = s;
    key_ = std::move(key);
    std::lock_guard<std::mutex> l(s_->authMu);
    ++s_->authed[key_];
  }

 private:
  StatePtr s_;
  std::pair<std::string, uint16_t> key_;
};

void HandleConn(const StatePtr& s, std::unique_ptr<base::net::TCPConn> c) {
  const UDPAddr client = c->RemoteAddr();
  c->SetKeepAlive(true);
  AssociationLogin login;
  auto hs = ServerHandshake(*c, s->auth ? &*s->auth : nullptr, c->LocalAddr(),
                            [&](const HandshakeResult& r) {
                              if (r.command == kCmdUDPAssociate && s->HasUser()) {
                                login.Open(s, {client.ip.String(), r.target.Port()});
                              }
                            });
  if (!hs.ok()) {
    LOG_WARN("[Socks5] %s: %v", client.String(), hs.error());
    c->Close();
    return;
  }
  if (hs->command == kCmdUDPAssociate) {
    // The association lasts as long as its TCP connection.
    uint8_t sink[512];
    while (c->Read(sink, sizeof sink).ok()) {
    }
    c->Close();
    return;
  }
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

void ReplyLoop(const StatePtr& s, std::shared_ptr<base::net::PacketConn> pc, UDPAddr client,
               std::string key) {
  base::Bytes buf = bytespool::Alloc(kDatagramRequest);
  for (;;) {
    pc->SetReadDeadline(s->clock->Now() + s->opt.udpIdle);
    UDPAddr from;
    auto n = pc->ReadFrom(buf.data(), buf.size(), from);
    if (!n.ok()) break;
    auto src = ParseAddrToSocksAddr(from);
    if (!src) continue;
    auto d = EncodeUDPPacket(*src, base::ByteSpan(buf.data(), *n));
    if (!d.ok()) continue;
    if (s->udp->SendTo(*d, client)) break;
  }
  bytespool::Free(std::move(buf));
  {
    std::lock_guard<std::mutex> l(s->assocMu);
    auto it = s->assoc.find(key);
    if (it != s->assoc.end() && it->second == pc) s->assoc.erase(it);
  }
  pc->Close();
}

void HandleDatagram(const StatePtr& s, base::ByteSpan d, const UDPAddr& src) {
  if (s->HasUser() && !s->Authenticated(src)) return;
  auto pkt = DecodeUDPPacket(d);
  if (!pkt.ok()) return;
  const std::string key = src.String();
  std::shared_ptr<base::net::PacketConn> pc;
  {
    std::lock_guard<std::mutex> l(s->assocMu);
    auto it = s->assoc.find(key);
    if (it != s->assoc.end()) pc = it->second;
  }
  if (!pc) {
    auto dialed = s->handler->DialUDP(src, pkt->addr);
    if (!dialed.ok()) {
      LOG_ERROR("[UDP] %s <-> %s: %v", key, pkt->addr.String(), dialed.error());
      return;
    }
    pc = *dialed;
    {
      std::lock_guard<std::mutex> l(s->assocMu);
      s->assoc[key] = pc;
    }
    LOG_INFO("[UDP] %s <-> %s", key, pkt->addr.String());
    Spawn(s, [s, pc, src, key] { ReplyLoop(s, pc, src, key); });
  }
  // Names are not resolved on this path: such a datagram is logged and lost.
  auto to = pkt->addr.UDPAddr();
  base::Error err =
      to ? pc->WriteTo(pkt->payload, *to) : base::Error::New("no UDP endpoint for a domain target");
  if (err) LOG_ERROR("[UDP] %s <-> %s: %v", key, pkt->addr.String(), err);
  pc->SetReadDeadline(s->clock->Now() + s->opt.udpIdle);
}

void AcceptLoop(const StatePtr& s) {
  for (;;) {
    auto c = s->tcp->Accept();
    if (!c.ok()) {
      if (s->ctx->IsDone() || c.error().Text() == base::net::kErrClosedText) return;
      continue;
    }
    auto conn = std::move(*c);
    base::net::TCPConn* raw = conn.release();
    Spawn(s, [s, raw] { HandleConn(s, std::unique_ptr<base::net::TCPConn>(raw)); });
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
    if (at->port != 0 || attempt + 1 == kEphemeralPortAttempts) return udp.error();
  }
  LOG_INFO("[SOCKS5] server listening at %s", std::string(addr));
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {
  StatePtr st = s_;
  accept_ = base::Task("socks-accept", [st] { AcceptLoop(st); });
  udpRead_ = base::Task("socks-udp", [st] { UDPReadLoop(st); });
  closer_ = base::Task("socks-close", [st] {
    st->ctx->Done().Wait();
    st->tcp->Close();
    LOG_WARN("[Socks5] Stop listening TCP");
    st->udp->Close();
    LOG_WARN("[Socks5] Stop listening UDP");
  });
}

Server::~Server() {
  s_->ctx->Cancel();
  closer_.Join();
  accept_.Join();
  udpRead_.Join();
}

base::net::UDPAddr Server::Addr() const { return s_->tcp->Addr(); }

int64_t Server::Active() const { return s_->active.Count(); }

}  // namespace corvane::socks5
