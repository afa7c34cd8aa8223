/*
 * Opens a SOCKS5 UDP association and carries datagrams over it. ListenUDP dials the server, binds
 * a local UDP socket, runs ClientHandshake over TCP and builds a SocksPacketConn from both sockets
 * and the relay endpoint in the reply. From then on payloads move over UDP, wrapped by WriteTo and
 * unwrapped by ReadFrom, while a background task reads the TCP connection to learn of its end.
 */
#include "mpcore/socks5/client.h"

#include <cstring>

#include "base/format.h"
#include "base/net/resolver.h"
#include "mpcore/socks5/conn_reader.h"
#include "mpcore/socks5/error.h"
#include "mpcore/socks5/udp_packet.h"

namespace corvane::socks5 {

using base::net::UDPAddr;

base::Result<Addr> ClientHandshake(base::net::Conn& c, const Addr& request, uint8_t command,
                                   const Auth* auth) {
  // Each length goes out as one byte, so 256 would be cast to 0 and the server would misread what
  // follows.
  if (auth != nullptr && (auth->User.size() > 255 || auth->Pass.size() > 255)) {
    return base::Error::New("username or password longer than 255 bytes");
  }
  ConnReader r(c);
  uint8_t buf[kMaxAddrLen];
  const uint8_t withAuth[] = {5, 2, 0, 2}, without[] = {5, 1, 0};
  if (base::Error e = auth ? c.Write(withAuth) : c.Write(without)) return e;
  if (base::Error e = r.ReadFull(buf, 2)) return e;
  if (buf[0] != 5) return base::Error::New("SOCKS version error");
  if (buf[1] == 2) {
    if (auth == nullptr) return ErrAuthFailed();
    // For user and pass the message is 1, 4, user, 4, pass: 11 bytes in one write.
    base::Bytes login;
    login.push_back(1);
    login.push_back(static_cast<uint8_t>(auth->User.size()));
    login.insert(login.end(), auth->User.begin(), auth->User.end());
    login.push_back(static_cast<uint8_t>(auth->Pass.size()));
    login.insert(login.end(), auth->Pass.begin(), auth->Pass.end());
    if (base::Error e = c.Write(login)) return e;
    if (base::Error e = r.ReadFull(buf, 2)) return e;
    if (buf[1] != 0) return base::Error::New("rejected username/password");
  } else if (buf[1] != 0) {
    return base::Error::New("SOCKS need auth");
  }
  uint8_t req[3 + kMaxAddrLen] = {5, command, 0};
  std::memcpy(req + 3, request.Bytes().data(), request.Len());
  if (base::Error e = c.Write(base::ByteSpan(req, 3 + request.Len()))) return e;
  if (base::Error e = r.ReadFull(buf, 3)) return e;
  if (buf[1] != 0) return SocksError(buf[1]);
  return ReadAddr(r, std::span<uint8_t>(buf, sizeof buf));
}

SocksPacketConn::SocksPacketConn(std::shared_ptr<base::net::TCPConn> tcp,
                                 std::shared_ptr<base::net::UDPSocket> udp, UDPAddr relay)
    : tcp_(std::move(tcp)), udp_(std::move(udp)), relay_(std::move(relay)) {
  // The task captures the two sockets rather than this, and closes both once the TCP read fails,
  // so ReadFrom and WriteTo stop working with it.
  drain_ = base::Task("socks-drain", [tcp = tcp_, udp = udp_] {
    uint8_t sink[512];
    while (tcp->Read(sink, sizeof sink).ok()) {
    }
    tcp->Close();
    udp->Close();
  });
}

SocksPacketConn::~SocksPacketConn() {
  // Closing first makes the drain task's Read fail; joining before that would wait until the
  // server hung up.
  Close();
  drain_.Join();
}

base::Result<size_t> SocksPacketConn::ReadFrom(uint8_t* p, size_t n, UDPAddr& from) {
  for (;;) {
    UDPAddr sender;
    // The buffer receives the whole datagram, so n must cover the SOCKS header too, 10 bytes for
    // an IPv4 source, on top of the payload.
    auto got = udp_->RecvFrom(p, n, sender);
    if (!got.ok()) return got.error();
    // Anyone can send to this socket; only the relay speaks for the association.
    if (!sender.ip.Equal(relay_.ip) || sender.port != relay_.port) continue;
    auto pkt = DecodeUDPPacket(base::ByteSpan(p, *got));
    if (!pkt.ok()) return pkt.error();
    auto src = pkt->addr.UDPAddr();
    if (!src) return base::Error::New("parse udp addr error");
    from = *src;
    const size_t len = pkt->payload.size();
    std::memmove(p, pkt->payload.data(), len);
    return len;
  }
}

base::Error SocksPacketConn::WriteTo(base::ByteSpan b, const UDPAddr& to) {
  auto addr = ParseAddrToSocksAddr(to);
  auto d = EncodeUDPPacket(addr ? *addr : Addr(), b);
  if (!d.ok()) return d.error();
  return udp_->SendTo(*d, relay_);
}

base::Error SocksPacketConn::Close() {
  tcp_->Close();
  return udp_->Close();
}

base::Result<std::unique_ptr<SocksPacketConn>> Client::ListenUDP(std::string_view,
                                                                 const UDPAddr& local) {
  auto server = base::net::ResolveAddr(server_);
  if (!server.ok()) return base::Errorf("%s connect error: %s", server_, server.error());
  // Taken before the dial so that both share one budget: with 10 seconds and a dial of 4, the
  // handshake has 6 left.
  const base::Time deadline = clock_.Now() + timeout_;
  auto tcp = base::net::TCPConn::Dial(*server, timeout_, clock_);
  if (!tcp.ok()) return base::Errorf("%s connect error: %s", server_, tcp.error());
  std::shared_ptr<base::net::TCPConn> conn = std::move(*tcp);
  conn->SetKeepAlive(true);
  // Bound before the handshake because the request has to name the real port, which matters when
  // local has port 0.
  auto udp = base::net::UDPSocket::Listen(local, clock_);
  if (!udp.ok()) {
    conn->Close();
    return base::Errorf("%s listen error: %s", local.String(), udp.error());
  }
  std::shared_ptr<base::net::UDPSocket> sock = std::move(*udp);
  const UDPAddr bound = sock->LocalAddr();
  auto fail = [&](base::Error e) {
    conn->Close();
    sock->Close();
    return e;
  };
  conn->SetDeadline(deadline);
  auto reply = ClientHandshake(*conn, AddrFromStdAddrPort(bound.ip, bound.port), kCmdUDPAssociate,
                               auth_ ? &*auth_ : nullptr);
  if (!reply.ok()) return fail(base::Errorf("%s handshake error: %s", server_, reply.error()));
  // Left in place, the deadline would fail the drain task's Read and end the association.
  conn->SetDeadline(base::Time());
  auto relay = reply->UDPAddr();
  if (!relay) return fail(base::Error::New("invalid UDP bind address"));
  if (relay->ip.IsUnspecified()) {
    std::string host, port;
    base::net::SplitHostPort(server_, host, port);
    auto ips = base::net::LookupIP(host);
    if (!ips.ok()) return fail(ips.error());
    relay->ip = ips->front();
  }
  return std::make_unique<SocksPacketConn>(std::move(conn), std::move(sock), *relay);
}

}  // namespace corvane::socks5
