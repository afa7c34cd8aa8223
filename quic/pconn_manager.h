// The sockets of one client connection: the first path's socket (the any-address socket, or one
// handed over by the dial) and one socket per global-unicast IPv4 address of each interface the
// configuration aggregates, each with a reader task that hands its datagrams to one handler. Every
// socket opened signals the path manager. On Linux a per-interface socket is also tied to its
// device where the process may, since a bound address alone does not choose the interface.
//
// Threads: the manager task (`Run`), one reader per socket, and the callers: the client (its
// packet handler, run on the readers), the path manager (ChangePaths,
// LocalAddrs, Pconn) and the session (CloseConns).
// `mutex_` guards the maps and the address list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/net/interfaces.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"
#include "base/task.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/datagram_batch_reader.h"
#include "quic/packet_buffer.h"

namespace quic {

struct ReceivedRawPacket {
  std::shared_ptr<base::net::UDPSocket> rcvPconn;
  base::net::UDPAddr remoteAddr;
  PacketBuffer data;  // the datagram, in a pool buffer
  base::Time rcvTime;
};

inline constexpr int kPconnBufferBytes = 8 << 20;

// Opens a UDP socket: "udp4" gives an IPv4 socket with 8 MiB buffers (a short buffer is logged,
// never fatal); a network starting with "tcp" fails with "ListenUDP: %s is not supported";
// anything else with "pto udf". `device`, when given, ties the socket to that interface where
// permitted (refusal is logged once and the socket kept).
base::Result<std::shared_ptr<base::net::UDPSocket>> ListenUDP(
    std::string_view network, const base::net::UDPAddr& addr, protocol::ConnectionID connID,
    base::Clock& clock, const std::string& device = "");

// The interface holding `ip` as (name, NIC label): ("default", "default") for 0.0.0.0,
// ("unknown", "unknown") when no interface holds it or the list cannot be read.
std::pair<std::string, std::string> GetIPInterface(const base::net::IP& ip);

class PconnManager {
 public:
  // Called on a socket's reader task with each read batch, in order. Handling on the reader
  // saves a thread hop per datagram.
  using PacketHandler = std::function<void(std::span<ReceivedRawPacket>)>;

  PconnManager(protocol::Perspective perspective, protocol::ConnectionID connID,
               base::Clock& clock, PacketHandler onPacket);
  // Closes every socket and joins the tasks.
  ~PconnManager();
  // As the destructor; once it returns no handler call is running or will start.
  void Shutdown();
  PconnManager(const PconnManager&) = delete;
  PconnManager& operator=(const PconnManager&) = delete;

  // Takes `pconn` as the any socket (or opens one) and starts the manager task.
  base::Error Setup(std::shared_ptr<base::net::UDPSocket> pconn,
                    const base::net::UDPAddr& localAddr, std::vector<std::string> ifNames);

  base::Error CreatePconns();
  base::Result<base::net::UDPAddr> CreatePconn(const base::net::IP& ip,
                                               const base::net::Interface* iface);
  void ClosePconn(const std::string& localAddrText);
  void ClosePconns();

  base::Chan<bool>& ChangePaths() { return changePaths_; }
  base::Chan<bool>& CloseConns() { return closeConns_; }
  base::Chan<base::Error>& ErrorConn() { return errorConn_; }
  base::Latch& Closed() { return closed_; }

  std::shared_ptr<base::net::UDPSocket> PconnAny() const;
  std::shared_ptr<base::net::UDPSocket> Pconn(const std::string& localAddrText) const;
  std::vector<base::net::UDPAddr> LocalAddrs() const;
  std::map<std::string, std::string> NetworkAddrs() const;
  size_t OpenPconns() const;

 private:
  void Run();
  void Listen(std::shared_ptr<base::net::UDPSocket> pconn);
  base::Error CreatePconnsLocked();
  base::Result<base::net::UDPAddr> CreatePconnLocked(const base::net::IP& ip,
                                                     const base::net::Interface* iface);
  bool JoinAggregation(const std::string& name) const;

  const protocol::Perspective perspective_;
  const protocol::ConnectionID connID_;
  base::Clock& clock_;
  const PacketHandler onPacket_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<base::net::UDPSocket>> pconns_;
  std::shared_ptr<base::net::UDPSocket> pconnAny_;
  std::vector<base::net::UDPAddr> localAddrs_;
  std::map<std::string, std::string> networkAddrs_;
  std::vector<std::string> multiPathIfNames_;

  base::Chan<bool> changePaths_{16};
  base::Chan<bool> closeConns_{1};
  base::Chan<base::Error> errorConn_{1};
  base::Latch closed_;
  std::once_flag closeOnce_;
  base::TaskSet tasks_;
};

}  // namespace quic
