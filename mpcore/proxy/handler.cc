#include "mpcore/proxy/handler.h"

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "mpcore/common/bytespool/bytes_pool.h"
#include "mpcore/common/sniff/sniff_header.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/tunnel/pipe.h"

namespace corvane::proxy {

namespace {

constexpr size_t kRelayTCPBufSize = 20480;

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

}  // namespace

void HandleConn(std::unique_ptr<base::net::Conn> c, uint64_t sessionID, int connType,
                uint32_t connID, const HandlerEnv& env) {
  auto in = std::make_unique<InboundConn>(std::move(c), connType, connID, sessionID);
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
  auto remote = proxies.Dial("tcp", in->Target().String());
  if (!remote.ok()) {
    LOG_WARN("[TCP] create target connection error: %v", remote.error());
    LogUnreachable(track);
    in->Close();
    return;
  }
  track->Stat = in.get();
  if (env.table) env.table->Update(in->SessionID(), track);
  base::Task sniffer;
  base::Bytes buf = bytespool::Alloc(kRelayTCPBufSize);
  auto first = in->Read(buf.data(), kRelayTCPBufSize);
  bool go = true;
  if (!first.ok()) {
    if (!first.error().IsEOF()) LOG_DEBUG("[TCP] read from inboundConn error: %v", first.error());
    go = false;
  } else {
    base::Bytes copy(buf.begin(), buf.begin() + *first);
    sniffer = base::Spawn("tcp-sniff", [copy = std::move(copy), track, &env, sid = in->SessionID()] {
      auto h = sniff::SniffTCP(copy);
      std::string host;
      if (h.ok()) {
        host = h->Domain();
        std::unique_lock<std::shared_mutex> l(track->mu);
        track->Domain = host;
      }
      if (env.report) env.report(sid, "tcp", track->Src, track->Dst, host);
    });
    if (base::Error e = (*remote)->Write(base::ByteSpan(buf.data(), *first))) {
      LOG_DEBUG("[TCP] write to remoteConn error: %v", e);
      go = false;
    }
  }
  bytespool::Free(std::move(buf));
  if (go) {
    tunnel::PipeOptions po;
    po.clock = &HandlerClock(env);
    tunnel::Pipe(*in, **remote, po);
  } else {
    (*remote)->Close();
    in->Close();
  }
  sniffer.Join();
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
  auto toTarget = base::Spawn("udp-to-target", [&] {
    base::Bytes buf = bytespool::Alloc(kMaxUDPPayload);
    for (;;) {
      framed.SetReadDeadline(clock.Now() + env.udpIdle);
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
    target.SetReadDeadline(clock.Now());
  });
  {
    base::Bytes buf = bytespool::Alloc(kMaxUDPPayload);
    for (;;) {
      target.SetReadDeadline(clock.Now() + env.udpIdle);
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
