// Flow dispatch: the roads of one application flow (edge, direct, T2-exempt direct, or a stream
// or datagram flow of the transport pool towards the gateway).
#include "base/format.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "base/net/udp_socket.h"
#include "mpcore/control_channel.h"
#include "mpcore/instance.h"
#include "mpcore/plugin/proxies.h"
#include "mpcore/proxy/encrypt_ipv4.h"
#include "mpcore/proxy/outbound_conn.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/t2acc_rules.h"

namespace corvane::core {

namespace {

// The flow record as "flow metadata %+v" prints it: addresses as text, a name as its bytes.
struct MetadataView {
  const rule::Metadata* m;
};
// Turns raw destination or source bytes into text. With name set the bytes are copied as they are;
// otherwise they are read as an IP address, and an empty address gives an empty string instead of
// being parsed.
std::string FlowAddrText(const base::Bytes& b, bool name) {
  if (name) return std::string(b.begin(), b.end());
  if (b.empty()) return "";
  return base::net::IP::FromBytes(base::ByteSpan(b.data(), b.size())).String();
}
// Lists the fields for the formatter. DstIP holds either an address or a domain name, so DstType
// decides how it is read, while SrcIP is always treated as an address. The enums are cast so that
// they print as numbers.
template <class V>
void GoFields(V& v, const MetadataView& x) {
  const rule::Metadata& m = *x.m;
  v.Field("Type", static_cast<int32_t>(m.Type));
  v.Field("DstType", static_cast<int>(m.DstType));
  v.Field("SrcIP", FlowAddrText(m.SrcIP, false));
  v.Field("DstIP", FlowAddrText(m.DstIP, m.DstType == rule::AddrTypeDomain));
  v.Field("SrcPort", m.SrcPort);
  v.Field("DstPort", m.DstPort);
  v.Field("Protocol", static_cast<int>(m.Protocol));
}

base::Error DispatchNotStarted() { return base::Error::New("instance not started"); }

// The view points into m.DstIP, so it is valid only while m lives and DstIP is unchanged.
std::string_view FlowTargetName(const rule::Metadata& m) {
  return std::string_view(reinterpret_cast<const char*>(m.DstIP.data()), m.DstIP.size());
}

}  // namespace

// Picks the speed mode from the rules: no matching rule gives Global, a matching rule with Bypass
// gives Direct whatever its Action is, and otherwise the Action is converted. It may change
// m.Type, which in Dial and DialUDP touches their own copy of the record and not the caller's.
rule::SpeedMode Instance::getFlowSpeedMode(rule::Metadata& m) {
  if (m.Protocol == rule::IPProtoUDP) {
    const std::string addr =
        base::Sprintf("%s:%d", FlowAddrText(m.DstIP, m.DstType == rule::AddrTypeDomain), m.DstPort);
    if (rules_.MatchProbeAddr(addr)) m.Type = rule::NativeRuleType::kSystem;
  }
  rule::SpeedMode mode = rule::SpeedMode::kGlobal;
  if (auto r = rules_.MatchRule(m)) {
    mode = r->Bypass ? rule::SpeedMode::kDirect : rule::TransferRuleAction2SpeedMode(r->Action);
  }
  LOG_DEBUG("flow metadata %+v use %v SpeedMode", MetadataView{&m}, rule::ToString(mode));
  return mode;
}

base::Result<std::unique_ptr<base::net::Conn>> Instance::DirectDialTCP(
    std::string_view network, const base::net::TCPAddr& addr) {
  // Just the first three characters are compared, so "tcp" and "tcp4" pass while "udp" is refused
  // with an error.
  if (network.substr(0, 3) != "tcp") {
    return base::Errorf("dialTCP: %s is not supported", network);
  }
  auto c = base::net::TCPConn::Dial(base::net::UDPAddr{addr.ip, addr.port, addr.zone},
                                    base::Duration(), clock_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<base::net::Conn>(std::move(*c));
}

base::Result<std::shared_ptr<base::net::PacketConn>> Instance::BindListenUDP(
    std::string_view network, const base::net::UDPAddr& local) {
  if (network.substr(0, 3) != "udp") {
    return base::Errorf("listenUDP: %s is not supported", network);
  }
  auto u = base::net::UDPSocket::Listen(local, clock_);
  if (!u.ok()) return u.error();
  return std::shared_ptr<base::net::PacketConn>(std::move(*u));
}

// Stores the switch and touches no connection itself. Open flows share switches_ through their
// wrappers, so a Global flow opened as not direct sees the new value at its next read or write and
// is cut there.
base::Error Instance::UpdateTCPDirect(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  switches_->tcp.store(on);
  return {};
}

base::Error Instance::UpdateUDPDirect(bool on) {
  // DialUDP holds the same lock from start to end, so the switch cannot turn while a UDP flow is
  // being dispatched.
  std::lock_guard<std::mutex> l(mu_);
  switches_->udp.store(on);
  return {};
}

// Tries the roads in a fixed order: edge, direct, T2-exempt direct, then a pool stream to the
// gateway. The edge setting therefore wins over the direct switch and the Direct mode. The lock is
// not held during name lookups or direct dials; it is taken only around the pool dial.
base::Result<std::unique_ptr<base::net::Conn>> Instance::Dial(const base::ContextPtr&,
                                                              rule::Metadata m) {
  if (!IsRunning()) return DispatchNotStarted();
  const rule::SpeedMode mode = getFlowSpeedMode(m);
  const ProxyConfig& pc = config_.ProxyConfig;
  const bool isName = m.DstType == rule::AddrTypeDomain;

  // The edge and direct roads resolve names on this machine.
  auto localTarget = [&]() -> base::Result<base::net::TCPAddr> {
    if (isName) {
      auto ips = base::net::LookupIP(FlowTargetName(m));
      if (!ips.ok()) return ips.error();
      return base::net::TCPAddr{ips->front(), m.DstPort, {}};
    }
    auto t = m.TCPAddr();
    if (!t) return base::Error::New("address is invalid");
    return *t;
  };

  if (pc.Quindle) {
    auto t = localTarget();
    if (!t.ok()) return t.error();
    auto c = plugin::Dial("tcp", t->String());
    if (!c.ok()) return c.error();
    return std::unique_ptr<base::net::Conn>(
        std::make_unique<Conn>(std::move(*c), mode, false, switches_, clock_));
  }
  if (TcpDirect() || mode == rule::SpeedMode::kDirect) {
    auto t = localTarget();
    if (!t.ok()) return t.error();
    auto c = DirectDialTCP("tcp", *t);
    if (!c.ok()) return c.error();
    // The road is recorded as true rather than read from the switch. If the switch is turned off
    // while the dial is running, a Global flow still notices it at its first read or write.
    return std::unique_ptr<base::net::Conn>(
        std::make_unique<Conn>(std::move(*c), mode, true, switches_, clock_));
  }

  base::net::TCPAddr target;
  if (isName) {
    const std::string name(FlowTargetName(m));
    // From here on names are resolved by the gateway, not on this machine, and the first address
    // returned becomes the target.
    auto ips = control_->LookupIP(name);
    if (!ips.ok()) return ips.error();
    // The addresses are filed under their name before Match below is asked about one of them, so
    // the order of the two calls matters.
    t2_->Update(name, *ips);
    if (ips->empty()) return base::Errorf("lookup %s: the gateway returned no address", name);
    target = base::net::TCPAddr{ips->front(), m.DstPort, {}};
  } else {
    auto t = m.TCPAddr();
    if (!t) return base::Error::New("address is invalid");
    target = *t;
  }
  if (t2_->Match(target.ip, pc.T2Acc)) {
    auto c = DirectDialTCP("tcp", target);
    if (!c.ok()) return c.error();
    // Recorded as false although the dial is direct. The wrapper compares this value with the
    // switch, and true would cut a Global flow at its first read while the switch is off.
    return std::unique_ptr<base::net::Conn>(
        std::make_unique<Conn>(std::move(*c), mode, false, switches_, clock_));
  }

  std::unique_ptr<transport::Connection> stream;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked again under the lock, because the instance may have stopped during the lookup above.
    // The mutex is not recursive, so nothing called inside this block may lock mu_ again.
    if (!running_.load()) return DispatchNotStarted();
    auto s = pool_.Dial(config_.TransportConfig, mode, transport::kStreamConn,
                        config_.TransportConfig.EnablePriority);
    if (!s.ok()) {
      (void)SendVarnelMsg(
          base::Sprintf("TCP-ACC dial error: %v, Token:%s", s.error(), MaskedToken()));
      return s.error();
    }
    stream = std::move(*s);
  }
  const uint64_t cid = stream->AssociatedCID();
  const uint32_t flowID = stream->ConnID();
  const std::string dst = m.DestinationAddress();
  LOG_INFO("[TCP-ACC] %s <-> %s/%s by CID %x FlowID %d", m.SourceAddress(), dst, target.String(),
           cid, flowID);

  base::net::UDPAddr wireTarget{target.ip, target.port, {}};
  // Only the IP that goes onto the stream is replaced; the port stays, and target keeps the real
  // address. On failure the stream is closed here, since no connection owns it yet.
  if (pc.EnableObfuscated) {
    const std::string& sign = pc.EncryptSign;
    auto enc = proxy::EncryptIPv4(
        target.ip.Bytes(),
        base::ByteSpan(reinterpret_cast<const uint8_t*>(sign.data()), sign.size()));
    if (!enc.ok()) {
      (void)stream->Close();
      return enc.error();
    }
    wireTarget.ip = base::net::IP::FromBytes(base::ByteSpan(enc->data(), enc->size()));
    LOG_DEBUG("[TCP-ACC] Obfuscated IP %s <-> %s by CID %x FlowID %d", dst, wireTarget.String(),
              cid, flowID);
  }
  auto d = proxy::DialConn(std::move(stream), wireTarget);
  // The stream has been moved into d.conn by now, so a failed dial is cleaned up by closing that
  // connection.
  if (d.err) {
    (void)d.conn->Close();
    return d.err;
  }
  return std::unique_ptr<base::net::Conn>(
      std::make_unique<Conn>(std::move(d.conn), mode, false, switches_, clock_));
}

// Chooses the road as Dial does, but under the lock throughout, so UpdateUDPDirect waits until the
// dispatch is done. getFlowSpeedMode is called with mu_ held and must not lock it.
base::Result<std::shared_ptr<base::net::PacketConn>> Instance::DialUDP(const base::ContextPtr&,
                                                                       rule::Metadata m) {
  std::lock_guard<std::mutex> l(mu_);
  if (!running_.load()) return DispatchNotStarted();
  const rule::SpeedMode mode = getFlowSpeedMode(m);
  const ProxyConfig& pc = config_.ProxyConfig;
  // UdpConfig is optional; without it the flow runs over a stream.
  const bool dgram = pc.UdpConfig && pc.UdpConfig->EnableDatagram;

  if (pc.Quindle) {
    auto u = plugin::ListenUDP("udp", base::net::UDPAddr{});
    if (!u.ok()) return u.error();
    // Returned without the switch wrapper, so turning the UDP switch later does not cut this flow.
    return std::shared_ptr<base::net::PacketConn>(std::move(*u));
  }
  // The wildcard address of both families, as a "udp" socket on the IPv4 wildcard is.
  const base::net::UDPAddr any{};
  if (UdpDirect() || (pc.UdpConfig && pc.UdpConfig->DNSDirect && m.DstPort == 53) ||
      mode == rule::SpeedMode::kDirect) {
    // The socket is bound without looking at the target, which is why this road comes before the
    // refusal of domain names below.
    auto u = BindListenUDP("udp", any);
    if (!u.ok()) return u.error();
    return std::shared_ptr<base::net::PacketConn>(
        std::make_shared<PacketConn>(std::move(*u), mode, true, switches_, clock_));
  }
  // A name's bytes are no address: the gateway frames IP targets only.
  if (m.DstType == rule::AddrTypeDomain) {
    return base::Errorf("UDP target %s is a domain name: only IP targets can be relayed",
                        m.DestinationAddress());
  }
  auto t = m.UDPAddr();
  if (!t) return base::Error::New("address is invalid");
  const base::net::UDPAddr target = *t;
  if (t2_->Match(target.ip, pc.T2Acc)) {
    auto u = BindListenUDP("udp", any);
    if (!u.ok()) return u.error();
    // As with TCP, false keeps a Global flow from being cut while the switch is off, even though
    // the socket sends directly.
    return std::shared_ptr<base::net::PacketConn>(
        std::make_shared<PacketConn>(std::move(*u), mode, false, switches_, clock_));
  }

  const int connType = dgram ? transport::kDatagramConn : transport::kStreamConn;
  auto s =
      pool_.Dial(config_.TransportConfig, mode, connType, config_.TransportConfig.EnablePriority);
  if (!s.ok()) {
    (void)SendVarnelMsg(
        base::Sprintf("UDP-ACC dial error: %v, Token:%s", s.error(), MaskedToken()));
    return s.error();
  }
  std::unique_ptr<transport::Connection> flow = std::move(*s);
  const uint64_t cid = flow->AssociatedCID();
  const uint32_t flowID = flow->ConnID();
  const std::string dst = m.DestinationAddress();
  LOG_INFO("[UDP-ACC] %s <-> %s by CID %x FlowID %d", m.SourceAddress(), dst, cid, flowID);

  std::shared_ptr<base::net::PacketConn> framed;
  if (pc.EnableObfuscated) {
    const std::string& sign = pc.EncryptSign;
    const base::ByteSpan signBytes(reinterpret_cast<const uint8_t*>(sign.data()), sign.size());
    // Checked first so that a refused target still closes its flow.
    if (auto enc = proxy::EncryptIPv4(target.ip.Bytes(), signBytes); !enc.ok()) {
      (void)flow->Close();
      return enc.error();
    }
    auto d = proxy::DialEncryptPacket(target, std::move(flow), connType, signBytes, clock_);
    if (!d.ok()) return d.error();
    LOG_DEBUG("[UDP-ACC] Obfuscated IP %s <-> %s by CID %x FlowID %d", dst,
              d->obfuscatedTarget.String(), cid, flowID);
    framed = std::move(d->conn);
  } else {
    framed = proxy::DialPacket(target, std::move(flow), connType, clock_);
  }
  // Both framings end in the same wrapper, recorded as not direct, so a Global flow is cut once
  // the UDP switch is turned on.
  return std::shared_ptr<base::net::PacketConn>(
      std::make_shared<PacketConn>(std::move(framed), mode, false, switches_, clock_));
}

}  // namespace corvane::core
