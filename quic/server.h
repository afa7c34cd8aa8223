// The server side for the test gateway: a socket per listen address, each with a reader task
// that routes every datagram by connection ID (from any source), answers an unknown version
// with a version negotiation packet, and makes a session for a new connection. Replies leave
// from the socket the client used.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "base/task.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/internal/handshake/ephemeral_key_cache.h"
#include "quic/internal/handshake/server_config.h"
#include "quic/session.h"

namespace quic {

// One accepted connection. `silent` drops every datagram to and from the client once set.
struct ServerConnection {
  std::shared_ptr<Session> session;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<std::atomic<bool>> silent;
};

struct ServerOptions {
  std::vector<base::net::UDPAddr> listen;
  std::shared_ptr<const handshake::ServerConfig> scfg;
  // Offered in version negotiation and accepted, most preferred first.
  std::vector<protocol::VersionNumber> versions = protocol::VersionTable;
  // Proposed idle lifetime (0: the configuration's).
  base::Duration idle;
  // The limit on client streams announced in the hello (0: the usual 65535).
  uint32_t maxIncomingStreams = 0;
  Config config;
  // Drop every n-th received datagram (0: none).
  uint64_t dropEvery = 0;
  base::Clock* clock = nullptr;
  // Called on the session's own task before its loop runs, and after the loop returned.
  std::function<void(const ServerConnection&)> onSession;
  std::function<void(const ServerConnection&, const base::Error&)> onClosed;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  ~Server();
  // Closes every session and socket and joins every task.
  void Close();
  std::vector<base::net::UDPAddr> Addrs() const;
  size_t SessionCount() const;

 private:
  explicit Server(ServerOptions o);
  void Read(std::shared_ptr<base::net::UDPSocket> sock);
  // A read batch's packets for one session, handed over together.
  struct Pending {
    std::shared_ptr<Session> session;
    std::vector<ReceivedPacket> packets;
    void Flush();
  };
  // A reader's last routed connection. It serves while the batch's pending session is that
  // one (which keeps it alive) and no session has ended since it was looked up, so the table's
  // lock is taken once per batch rather than per datagram.
  struct RouteCache {
    uint64_t generation = 0;
    protocol::ConnectionID cid = 0;
    const Session* session = nullptr;
    std::shared_ptr<std::atomic<bool>> silent;
  };
  void Route(const std::shared_ptr<base::net::UDPSocket>& sock, PacketBuffer buf,
             const base::net::UDPAddr& from, base::Time rcvTime, Pending& out,
             RouteCache& cache);
  void ReapEnded();

  ServerOptions o_;
  base::Clock& clock_;
  std::shared_ptr<handshake::EphemeralKeyCache> ephemeralKeys_;
  std::vector<std::shared_ptr<base::net::UDPSocket>> socks_;
  std::vector<base::Task> readers_;
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;
  std::map<protocol::ConnectionID, ServerConnection> sessions_;
  std::map<protocol::ConnectionID, base::Task> tasks_;
  std::vector<protocol::ConnectionID> ended_;
  // Sessions removed from sessions_ so far (moved under mu_): a cache of an older count is stale.
  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> endedPending_{false};  // ended_ is not empty
};

}  // namespace quic
