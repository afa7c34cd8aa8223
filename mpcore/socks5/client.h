// The SOCKS5 client for UDP ASSOCIATE: a packet connection whose datagrams go through a SOCKS5
// server's UDP relay. The association lives as long as the TCP control connection; a drain
// task watches it and closes the packet connection when the server ends it. Only datagrams from
// the relay endpoint the server named are taken.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/net/tcp_conn.h"
#include "base/net/udp_socket.h"
#include "base/task.h"
#include "mpcore/socks5/addr.h"
#include "mpcore/socks5/server.h"

namespace corvane::socks5 {

// The client's side of the greeting, the optional login (refused before anything is sent when
// a user name or password does not fit its length byte), the request and the reply; a reply
// other than success is SocksError(REP). Returns the bound address.
base::Result<Addr> ClientHandshake(base::net::Conn& c, const Addr& request, uint8_t command,
                                   const Auth* auth);

class SocksPacketConn final : public base::net::PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<base::net::TCPConn> tcp,
                  std::shared_ptr<base::net::UDPSocket> udp, base::net::UDPAddr relay);
  ~SocksPacketConn() override;

  // The payload of the next datagram from the relay, moved to the front of p, and the source
  // its header names.
  base::Result<size_t> ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) override;
  base::Error WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) override;
  // The control connection, then the UDP socket.
  base::Error Close() override;
  base::net::UDPAddr LocalAddr() const override { return udp_->LocalAddr(); }
  void SetReadDeadline(base::Time t) override { udp_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { udp_->SetWriteDeadline(t); }
  const base::net::UDPAddr& Relay() const { return relay_; }

 private:
  std::shared_ptr<base::net::TCPConn> tcp_;
  std::shared_ptr<base::net::UDPSocket> udp_;
  base::net::UDPAddr relay_;
  base::Task drain_;
};

class Client {
 public:
  // `server` is "host:port"; `auth` set offers the user name and password method too.
  Client(std::string server, std::optional<Auth> auth, base::Clock& clock)
      : server_(std::move(server)), auth_(std::move(auth)), clock_(clock) {}

  // `network` is "udp" (the local socket's family follows `local`). The dial and the handshake
  // together are bounded by the timeout.
  base::Result<std::unique_ptr<SocksPacketConn>> ListenUDP(std::string_view network,
                                                           const base::net::UDPAddr& local);
  void SetTimeout(base::Duration d) { timeout_ = d; }

 private:
  std::string server_;
  std::optional<Auth> auth_;
  base::Clock& clock_;
  // A server that accepts and then stays silent must not hold the caller.
  base::Duration timeout_ = base::Duration::Seconds(10);
};

inline Client NewClient(std::string server, std::optional<Auth> auth,
                        base::Clock& clock = base::SystemClock()) {
  return Client(std::move(server), std::move(auth), clock);
}

}  // namespace corvane::socks5
