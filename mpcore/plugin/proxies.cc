/*
 * Opens outbound TCP connections and UDP sockets, either straight to the target or through an edge
 * gateway that learns the target from a header put before the data. The package-level Dial and
 * ListenUDP look up the shared plugin on each call and go direct when none is installed or its
 * gateway is empty. Over the gateway, a TCP connection carries the header once, at its start,
 * while a UDP socket builds a new one for each datagram. Init affects later calls only: a UDP
 * socket already open keeps its own gateway address and token.
 */
#include "mpcore/plugin/proxies.h"

#include <mutex>

#include "base/format.h"
#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "mpcore/plugin/edge_header.h"

namespace corvane::plugin {

namespace {

std::mutex gEdgePluginMu;
std::shared_ptr<Quindle> gEdgePlugin;  // guarded by gEdgePluginMu

uint32_t EdgeNowSeconds(base::Clock& clock) {
  // The division drops the fraction, so 1999999999 ns gives 1.
  return static_cast<uint32_t>(clock.WallNow().UnixNanos() / 1000000000);
}

base::Error CheckNetworkName(std::string_view network, std::string_view want) {
  // A prefix test: "tcp4" passes for "tcp", while "tc" fails because substr stops at the end of
  // the text. The callers do not use the suffix to choose an address family.
  if (network.substr(0, want.size()) != want)
    return base::Errorf("unsupported network %q", network);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<base::net::Conn>> Direct::Dial(std::string_view network,
                                                            std::string_view address) {
  BASE_RETURN_IF_ERROR(CheckNetworkName(network, "tcp"));
  auto to = base::net::ResolveAddr(address);
  if (!to.ok()) return to.error();
  auto c = base::net::TCPConn::Dial(*to, base::Duration(), clock_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<base::net::Conn>(std::move(*c));
}

base::Result<std::unique_ptr<base::net::PacketConn>> Direct::ListenUDP(
    std::string_view network, const base::net::UDPAddr& local) {
  BASE_RETURN_IF_ERROR(CheckNetworkName(network, "udp"));
  auto s = base::net::UDPSocket::Listen(local, clock_);
  if (!s.ok()) return s.error();
  return std::unique_ptr<base::net::PacketConn>(std::move(*s));
}

base::Result<std::unique_ptr<base::net::Conn>> Quindle::Dial(std::string_view network,
                                                             std::string_view address) {
  BASE_RETURN_IF_ERROR(CheckNetworkName(network, "tcp"));
  // Only the gateway is resolved here, on each dial; the target goes into the header as the text
  // the caller gave.
  auto gw = base::net::ResolveAddr(gateway_);
  if (!gw.ok()) return gw.error();
  auto c = base::net::TCPConn::Dial(*gw, base::Duration(), clock_);
  if (!c.ok()) return c.error();
  return StartEdgeConn(std::move(*c), address, token_, EdgeNowSeconds(clock_));
}

// Takes ownership of `c` and hands the same connection back on success. No reply is read, so
// success means only that the header was written.
base::Result<std::unique_ptr<base::net::Conn>> StartEdgeConn(std::unique_ptr<base::net::Conn> c,
                                                             std::string_view target,
                                                             std::string_view token,
                                                             uint32_t timestamp) {
  auto h = BuildEdgeHeaderText(target, token, timestamp);
  if (!h.ok()) {
    c->Close();
    return h.error();
  }
  if (base::Error e = c->Write(*h)) {
    c->Close();
    return base::Errorf("write edge header failed: %v", e);
  }
  return c;
}

base::Result<std::unique_ptr<base::net::PacketConn>> Quindle::ListenUDP(
    std::string_view network, const base::net::UDPAddr& local) {
  BASE_RETURN_IF_ERROR(CheckNetworkName(network, "udp"));
  auto gw = base::net::ResolveAddr(gateway_);
  if (!gw.ok()) return gw.error();
  base::net::UDPAddr any;
  if (gw->ip.Is4()) any.ip = base::net::IP::V4(0, 0, 0, 0);
  auto s = base::net::UDPSocket::Listen(any, clock_);
  if (!s.ok()) return s.error();
  return std::unique_ptr<base::net::PacketConn>(
      std::make_unique<QuindlePacketConn>(std::move(*s), *gw, token_, clock_));
}

QuindlePacketConn::QuindlePacketConn(std::unique_ptr<base::net::UDPSocket> sock,
                                     base::net::UDPAddr gateway, std::string token,
                                     base::Clock& clock)
    : sock_(std::move(sock)),
      gateway_(std::move(gateway)),
      token_(std::move(token)),
      clock_(clock) {}

base::Error QuindlePacketConn::WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) {
  auto h = BuildEdgeHeader(to, token_, EdgeNowSeconds(clock_));
  if (!h.ok()) return h.error();
  h->insert(h->end(), b.begin(), b.end());
  // Stored before the send, so that a reply read on another thread straight afterwards already
  // finds this destination. It stays stored if the send fails.
  fakeAddr_.store(std::make_shared<const base::net::UDPAddr>(to));
  base::Error e = sock_->SendTo(*h, gateway_);
  // A failed send counts as 0, but a failed header build returns earlier and leaves the previous
  // count.
  lastSent_.store(e ? 0 : h->size());
  return e;
}

base::Result<size_t> QuindlePacketConn::ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) {
  for (;;) {
    base::net::UDPAddr src;
    auto r = sock_->RecvFrom(p, n, src);
    if (!r.ok()) return r.error();
    // The next receive reuses `p`, so a skipped datagram's bytes are overwritten.
    if (!src.Equal(gateway_)) continue;
    auto fake = fakeAddr_.load();
    // After sends to A and then B, replies are reported as from B; before the first send, `from`
    // is a default address.
    from = fake ? *fake : base::net::UDPAddr{};
    return *r;
  }
}

std::shared_ptr<Quindle> New(std::string gateway, std::string token) {
  return std::make_shared<Quindle>(std::move(gateway), std::move(token));
}

void Init(std::shared_ptr<Quindle> plugin) {
  std::lock_guard<std::mutex> l(gEdgePluginMu);
  gEdgePlugin = std::move(plugin);
}

// Returns a shared reference, so a plugin replaced by Init lives on until calls using it finish,
// and the lock is not held while they dial.
std::shared_ptr<Quindle> Installed() {
  std::lock_guard<std::mutex> l(gEdgePluginMu);
  return gEdgePlugin;
}

base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view network,
                                                    std::string_view address) {
  auto q = Installed();
  if (q && !q->Gateway().empty()) return q->Dial(network, address);
  return Direct().Dial(network, address);
}

base::Result<std::unique_ptr<base::net::PacketConn>> ListenUDP(std::string_view network,
                                                               const base::net::UDPAddr& local) {
  auto q = Installed();
  if (q && !q->Gateway().empty()) return q->ListenUDP(network, local);
  return Direct().ListenUDP(network, local);
}

}  // namespace corvane::plugin
