// The SOCKS5 server: CONNECT and UDP ASSOCIATE on one address (a TCP and a UDP listener), with
// the optional user name and password method. Every accepted flow goes to a Handler, which dials
// the target; TCP bytes then go through the two-way relay, UDP datagrams through one
// association per client endpoint that ends after an idle time in both directions.
//
// A relayed datagram is taken only from a client that holds an open UDP ASSOCIATE connection
// (authenticated, with a user name set) from its IP and, when the request declared a port, from
// that port: otherwise any process that can reach the port could use the relay, the relay's own
// sockets included. A datagram aimed at the listener itself is refused, and the associations
// are capped per ASSOCIATE request and in all. The handshake of a connection has a deadline and
// the connections still in it are capped; a task the system cannot give a thread is refused with
// a log line and the server lives on.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/net/tcp_listener.h"
#include "base/net/udp_socket.h"
#include "base/task.h"
#include "base/wait_group.h"
#include "mpcore/socks5/addr.h"
#include "mpcore/tunnel/pipe.h"

namespace corvane::socks5 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

struct Auth {
  std::string User;
  std::string Pass;
  // Byte for byte.
  bool Verify(std::string_view user, std::string_view pass) const {
    return user == User && pass == Pass;
  }
};

// What the server calls for each new flow: on the connection's task for TCP, on the single
// UDP read task for UDP (so a slow DialUDP holds back every datagram behind it).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::net::UDPAddr& client,
                                                              const Addr& target) = 0;
  // The first datagram's target; the packet connection then carries every target of that
  // client endpoint.
  virtual base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(
      const base::net::UDPAddr& client, const Addr& target) = 0;
};

struct HandshakeResult {
  Addr target;
  uint8_t command = 0;
};

// The server's side of the greeting, the optional login and the request; the success reply
// (with `local` as the bound address) goes out before any dial. `auth` with an empty user
// means none. `beforeReply` runs with the valid request just before the reply is written:
// whatever the client may use once it reads the reply must exist by then.
base::Result<HandshakeResult> ServerHandshake(
    base::net::Conn& c, const Auth* auth, const base::net::UDPAddr& local,
    const std::function<void(const HandshakeResult&)>& beforeReply = {});

struct ServerOptions {
  // Silence in both directions after which a UDP association ends.
  base::Duration udpIdle = base::Duration::Seconds(60);
  // Greeting, login and request together; a connection past it is closed.
  base::Duration handshakeTimeout = base::Duration::Seconds(30);
  // Connections in their handshake at once; more are closed as they are accepted.
  int maxHandshakes = 1024;
  // Open UDP associations in all, and under one ASSOCIATE request (its client IP and declared
  // port); a datagram that would open one more is dropped.
  int maxAssociations = 1024;
  int maxAssociationsPerClient = 64;
  tunnel::PipeOptions pipe;
  base::Clock* clock = nullptr;  // SystemClock() when unset
};

class Server {
 public:
  // Listens on `addr` for TCP and UDP (port 0: one free port for both). Lives until `ctx` ends
  // or the Server is destroyed, which closes both listeners; relayed connections and open
  // associations end by themselves.
  static base::Result<std::unique_ptr<Server>> New(base::ContextPtr ctx, std::string_view addr,
                                                   std::optional<Auth> auth,
                                                   std::shared_ptr<Handler> handler,
                                                   ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::net::UDPAddr Addr() const;
  // Connection and association tasks still running.
  int64_t Active() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s);
  base::Error Start();
  std::shared_ptr<State> s_;
  base::Task accept_, udpRead_, closer_;
};

}  // namespace corvane::socks5
