// One connection attempt of the client: its sockets, whose reader tasks route every datagram
// (header parse, connection-ID check, public reset, version negotiation) to the current
// session, and the run task that runs the session's loop, also the one that replaces
// it after a version change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/net/ip.h"
#include "base/task.h"
#include "quic/config.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/log_throttle.h"
#include "quic/pconn_manager.h"
#include "quic/session.h"

namespace quic {

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The session the connection runs on now (stable once the dial returned).
  std::shared_ptr<Session> CurrentSession() const;
  // Closes the session with `err` and waits until every task of the client has ended.
  void Close(base::Error err);
  // The loop's final error; valid once Ended() is closed.
  base::Error FinalError() const;
  base::Latch& Ended() { return ended_; }
  protocol::ConnectionID ConnectionID() const;

 private:
  friend base::Result<std::shared_ptr<Client>> DialNonFWSecure(
      std::shared_ptr<base::net::UDPSocket>, const std::vector<base::net::UDPAddr>&,
      const std::string&, std::shared_ptr<const crypto::TLSConfig>, const Config*, base::Clock*);
  Client() = default;

  base::Error EstablishSecureConnection(std::shared_ptr<Connection> conn);
  base::Result<std::shared_ptr<Session>> CreateNewSession(
      std::vector<protocol::VersionNumber> negotiated, std::shared_ptr<Connection> conn);
  void RunSessions();
  void HandleRawPackets(std::span<ReceivedRawPacket> raws);
  // Under mutex_: one datagram, a packet for the session goes to pending_.
  void HandleRawPacket(ReceivedRawPacket& raw);
  void FlushPending();
  // A version negotiation packet from a dialled address.
  base::Error HandlePacketWithVersionFlag(const wire::PublicHeader& hdr);

  base::Clock* clock_ = nullptr;
  std::unique_ptr<PconnManager> pconnMgr_;
  std::string hostname_;
  // The gateway addresses dialled: the only ones a version negotiation may come from, and
  // where the session of the new version goes.
  std::vector<base::net::UDPAddr> dialled_;
  std::shared_ptr<const crypto::TLSConfig> tlsConf_;
  Config config_;

  mutable std::mutex mutex_;  // one datagram at a time; guards the fields below
  protocol::ConnectionID connectionID_ = 0;
  protocol::VersionNumber version_ = 0;
  bool versionNegotiated_ = false;
  bool receivedVersionNegotiationPacket_ = false;
  std::shared_ptr<Session> session_;
  base::Error versionError_;  // a version change that made no new session
  std::vector<ReceivedPacket> pending_;  // a read batch's packets for session_
  LogThrottle junkLog_;                  // datagrams that do not parse

  base::Latch versionNegotiationChan_;
  base::Latch ended_;
  base::Error finalError_;  // written before ended_ closes
  base::Task runner_;
};

// Makes every client session; a replaceable hook (tests make it fail).
using ClientSessionFactory =
    std::function<base::Result<std::shared_ptr<Session>>(SessionParams params)>;
ClientSessionFactory& clientSessionFactory();

// Dials the gateway at the first reachable of `addrs` ("host:port" texts); returns once the
// handshake is secure.
base::Result<std::shared_ptr<Client>> DialMultiAddrs(const std::vector<std::string>& addrs,
                                                     std::shared_ptr<const crypto::TLSConfig> tls,
                                                     const Config* config,
                                                     base::Clock* clock = nullptr);

base::Result<std::shared_ptr<Client>> DialNonFWSecure(
    std::shared_ptr<base::net::UDPSocket> pconn, const std::vector<base::net::UDPAddr>& remotes,
    const std::string& host, std::shared_ptr<const crypto::TLSConfig> tls, const Config* config,
    base::Clock* clock);

}  // namespace quic
