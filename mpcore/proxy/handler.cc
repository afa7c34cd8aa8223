#include "mpcore/proxy/handler.h"

#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "mpcore/common/bytespool/bytes_pool.h"
#include "mpcore/common/sniff/sniff_header.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/proxy_protocol_header.h"
#include "mpcore/tunnel/pipe.h"
#include "mpcore/tunnel/task_pool.h"

namespace corvane::proxy {

namespace {

// What each TCP copy asks the byte pool for.
constexpr size_t kTCPRelayBuffer = 20480;

base::Clock& HandlerClock(const HandlerEnv& env) {
  return env.clock ? *env.clock : base::SystemClock();
}

int64_t HandlerUnixNow(const HandlerEnv& env) {
  return HandlerClock(env).WallNow().UnixNanos() / 1000000000;
}

std::shared_ptr<ConnTrack> NewTrack(const InboundConn& in, const HandlerEnv& env,
                                    const char* proto) {
  auto t = std::make_shared<ConnTrack>();
  t->ConnType = in.ConnType();
  t->ConnID = in.ConnID();
  t->Proto = proto;
  t->Src = in.RemoteAddr();
  t->Dst = in.Target();
  t->CreateTime = HandlerUnixNow(env);
  return t;
}

// A failed dial is kept as a closed record of status 2 (when records are kept at all, only
// for as long as the table keeps closed ones: here they are not filed, only logged).
void LogUnreachable(const std::shared_ptr<ConnTrack>& t) {
  t->Status = kTrackUnreachable;
  t->CloseTime = t->CreateTime;
  LOG_DEBUG("[conntrack] %s", t->Line());
}

// The client asked for its address in a TCP option, which this gateway cannot give.
base::Result<std::unique_ptr<base::net::Conn>> RefuseTOA() {
  return base::Error::New("TOA (TCP Option Address) is not supported on Windows platform");
}

// Passes everything through and hands the first bytes read to `tap`.
class HandlerFirstReadTap final : public base::net::ForwardingConn {
 public:
  HandlerFirstReadTap(base::net::Conn& c, std::function<void(base::ByteSpan)> tap)
      : ForwardingConn(c), tap_(std::move(tap)) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    auto r = Inner().Read(p, n);
    if (r.ok() && *r > 0 && tap_) {
      tap_(base::ByteSpan(p, *r));
      tap_ = nullptr;
    }
    return r;
  }

 private:
  std::function<void(base::ByteSpan)> tap_;
};

}  // namespace

void HandleConn(std::unique_ptr<base::net::Conn> c, uint64_t sessionID, int connType,
                uint32_t connID, const HandlerEnv& env, std::shared_ptr<const Session> session) {
  auto in = std::make_unique<InboundConn>(std::move(c), connType, connID, sessionID);
  if (session) in->SetSessionOptions(session->PPv2, session->TOA, session->RealAddr);
  if (connType != kConnTypeStream) {
    HandleUDP(std::move(in), env);
    return;
  }
  if (base::Error e = in->ParseHeader()) {
    LOG_ERROR("parse header error: %v", e);
    in->Close();
    return;
  }
  switch (in->Command()) {
    case kCommandTCP:
      HandleTCP(std::move(in), env);
      return;
    case kCommandUDP:
      HandleUDP(std::move(in), env);
      return;
    case kCommandControl:
      if (env.control) {
        env.control(std::move(in));
      } else {
        in->Close();
      }
      return;
    default:
      LOG_WARN("unknown command %d on stream %d", in->Command(), in->ConnID());
      in->Close();
  }
}

void HandleTCP(std::unique_ptr<InboundConn> in, const HandlerEnv& env) {
  plugin::Direct direct(HandlerClock(env));
  plugin::Proxies& proxies = env.proxies ? *env.proxies : direct;
  auto track = NewTrack(*in, env, "tcp");
  base::Bytes proxyHeader;
  if (in->PPv2() && !in->TOA()) {
    auto h = ProxyProtocolV2Header(in->RealAddr(), in->Target());
    if (!h.ok()) {
      LOG_ERROR("[TCP] %v", h.error());
      LogUnreachable(track);
      in->Close();
      return;
    }
    proxyHeader = std::move(*h);
  }
  auto remote = in->TOA() ? RefuseTOA() : proxies.Dial("tcp", in->Target().String());
  if (!remote.ok()) {
    LOG_WARN("[TCP] create target connection error: %v", remote.error());
    LogUnreachable(track);
    in->Close();
    return;
  }
  // Written at once rather than with the client's first chunk, so that a target that speaks
  // first is not left waiting for a client that waits for it; the target's bytes are the same.
  if (!proxyHeader.empty()) {
    if (base::Error e = (*remote)->Write(proxyHeader)) {
      LOG_DEBUG("[TCP] write proxy protocol header to remoteConn error: %v", e);
      track->Close(HandlerUnixNow(env));
      LOG_DEBUG("[conntrack] %s", track->Line());
      (*remote)->Close();
      in->Close();
      return;
    }
  }
  track->Stat = in.get();
  if (env.table) env.table->Update(in->SessionID(), track);
  // Both directions start at once (the target may speak first); the client's first bytes are
  // sniffed on a task of their own on the way through. That task is one of the relay's reusable
  // threads: a thread made per connection costs more than a short connection itself.
  std::optional<tunnel::PooledTask> sniffer;
  HandlerFirstReadTap tapped(*in, [&](base::ByteSpan first) {
    auto sniffFirst = [copy = base::Bytes(first.begin(), first.end()), track, &env,
                       sid = in->SessionID()] {
      auto h = sniff::SniffTCP(copy);
      std::string host;
      if (h.ok()) {
        host = h->Domain();
        LOG_DEBUG("[TCP] sniff tcp header: %s %s", h->Protocol(), host);
        std::unique_lock<std::shared_mutex> l(track->mu);
        track->Domain = host;
      }
      if (env.report) env.report(sid, "tcp", track->Src, track->Dst, host);
    };
    sniffer.emplace(tunnel::ConnTasks(), sniffFirst);
    // No thread to spare: the sniff is short, so the relay does it itself.
    if (sniffer->StartError()) sniffFirst();
  });
  tunnel::PipeOptions po;
  po.clock = &HandlerClock(env);
  // The pool serves the request from its 32768-byte class at the class's full length, so each
  // copy moves up to that much per read and per stream write.
  po.takeBuffer = [] { return bytespool::Alloc(kTCPRelayBuffer); };
  po.giveBackBuffer = [](base::Bytes&& b) { bytespool::Free(std::move(b)); };
  tunnel::Pipe(tapped, **remote, po);
  if (sniffer) sniffer->Join();
  track->Close(HandlerUnixNow(env));
  LOG_DEBUG("[conntrack] %s", track->Line());
  if (env.closed) env.closed(in->SessionID(), track->Line());
  if (env.table) env.table->Remove(in->SessionID(), track.get());
}

void HandleUDP(std::unique_ptr<InboundConn> in, const HandlerEnv& env) {
  plugin::Direct direct(HandlerClock(env));
  plugin::Proxies& proxies = env.proxies ? *env.proxies : direct;
  base::Clock& clock = HandlerClock(env);
  auto track = NewTrack(*in, env, "udp");
  base::net::UDPAddr any;  // unspecified address, port 0
  auto remote = proxies.ListenUDP("udp", any);
  if (!remote.ok()) {
    LOG_WARN("[UDP] create target connection error: %v", remote.error());
    LogUnreachable(track);
    in->Close();
    return;
  }
  const uint64_t sessionID = in->SessionID();
  InboundConn* inPtr = in.get();
  track->Stat = inPtr;
  int connType = in->ConnType();
  FramedPacketConn framed(std::move(in), connType, clock);
  base::net::PacketConn& target = **remote;
  std::atomic<bool> filed{false};
  // Set by the direction that ends first, before it cuts the other's read short. Each direction
  // looks at it after renewing its own deadline, so a renewal cannot undo the cut and leave the
  // flow waiting out its idle time.
  std::atomic<bool> ending{false};
  // On one of the relay's reusable threads: each datagram association (a name lookup, often)
  // would otherwise make and unmake a thread.
  tunnel::PooledTask toTarget(tunnel::ConnTasks(), [&] {
    base::Bytes buf = bytespool::Alloc(kMaxUDPPayload);
    for (;;) {
      framed.SetReadDeadline(clock.Now() + env.udpIdle);
      if (ending.load()) break;
      base::net::UDPAddr to;
      auto n = framed.ReadFrom(buf.data(), kMaxUDPPayload, to);
      if (!n.ok()) {
        LOG_DEBUG("[UDP] read from inboundPacketConn error: %v", n.error());
        break;
      }
      if (!filed.exchange(true)) {
        {
          std::unique_lock<std::shared_mutex> l(track->mu);
          track->Dst = to;
          track->Proto = "udp";
        }
        if (env.table) env.table->Update(sessionID, track);
        if (env.report) env.report(sessionID, "udp", track->Src, to, "");
      }
      if (base::Error e = target.WriteTo(base::ByteSpan(buf.data(), *n), to)) {
        LOG_DEBUG("[UDP] write to remotePacketConn error: %v", e);
        break;
      }
    }
    bytespool::Free(std::move(buf));
    ending.store(true);
    target.SetReadDeadline(clock.Now());
  });
  if (toTarget.StartError()) {
    LOG_WARN("[UDP] %s <-> %s: %v", track->Src.String(), track->Dst.String(),
             toTarget.StartError());
    track->Close(HandlerUnixNow(env));
    target.Close();
    framed.Close();
    return;
  }
  {
    base::Bytes buf = bytespool::Alloc(kMaxUDPPayload);
    for (;;) {
      target.SetReadDeadline(clock.Now() + env.udpIdle);
      if (ending.load()) break;
      base::net::UDPAddr from;
      auto n = target.ReadFrom(buf.data(), kMaxUDPPayload, from);
      if (!n.ok()) {
        LOG_DEBUG("[UDP] read from remotePacketConn error: %v", n.error());
        break;
      }
      if (base::Error e = framed.WriteTo(base::ByteSpan(buf.data(), *n), from)) {
        LOG_DEBUG("[UDP] write to inboundPacketConn error: %v", e);
        break;
      }
    }
    bytespool::Free(std::move(buf));
    ending.store(true);
    framed.SetReadDeadline(clock.Now());
  }
  toTarget.Join();
  track->Close(HandlerUnixNow(env));
  LOG_DEBUG("[conntrack] %s", track->Line());
  if (env.closed && filed.load()) env.closed(sessionID, track->Line());
  if (env.table && filed.load()) env.table->Remove(sessionID, track.get());
  target.Close();
  framed.Close();
}

}  // namespace corvane::proxy
