// The path manager of one connection: after the handshake it pairs every local address of the
// socket manager with every gateway address of the same family and makes a path for each new
// pair, re-runs that pass on every interface change, closes the paths whose local address is
// gone, decides whether a probed candidate may be enabled, and on the server makes the paths
// the client opens.
//
// Threads: its own task (creation passes, vanished addresses) and the session's event loop
// (CheckPathNeedEnable, CreatePathFromRemote). Creation holds the session's paths lock for
// writing and checks under it that the session has not closed, so no path appears after the
// close handling walked the tables. What belongs to the loop (a path's pinger and RTT
// figures) is never touched here: forbidding a path hands its resets to the loop.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/net/ip.h"
#include "base/task.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/path.h"
#include "quic/received_packet.h"

namespace quic {

class PconnManager;
class Session;

// The weight of a remote address: looked up by its text as configured, then by its resolved
// "ip:port"; none (or 1) when neither is listed.
std::optional<float> RemoteAddrWeightEntry(const std::map<std::string, float>& weights,
                                           const std::string& configured,
                                           const base::net::UDPAddr& resolved);
float RemoteAddrWeight(const std::map<std::string, float>& weights, const std::string& configured,
                       const base::net::UDPAddr& resolved);
// The RTT a weight makes: smoothed RTT × weight, as a float product (never cut to a whole
// weight), saturating.
base::Duration WeightedRTT(base::Duration smoothed, float weight);
// Whether a path on `pathLocal` may stay while `current` holds the local addresses: its IP
// must equal one of theirs exactly (an address that only contains another's text is gone).
bool LocalAddressStillPresent(const base::net::UDPAddr& pathLocal,
                              const std::vector<base::net::UDPAddr>& current);

class PathManager {
 public:
  // `pconnMgr` is the client's socket manager (null on the server); both outlive the manager.
  PathManager(Session& sess, PconnManager* pconnMgr);
  ~PathManager();
  PathManager(const PathManager&) = delete;
  PathManager& operator=(const PathManager&) = delete;

  // Reads the connection's remote addresses and starts the task (client only).
  void Setup(const std::vector<base::net::UDPAddr>& remotes);
  void SignalHandshakeCompleted() { handshakeCompleted_.Close(); }
  // Ends the task and joins it; every path it made is told to close.
  void Stop();

  void CreatePaths();
  void CreatePath(const base::net::UDPAddr& local, const base::net::UDPAddr& remote);
  void CloseUnavailablePath(const std::vector<base::net::UDPAddr>& current);
  // On the loop, under the paths read lock of the caller's choosing (it takes it itself).
  bool CheckPathNeedEnable(Path& p);
  // A gateway address the peer announced (ADD_ADDRESS, from the loop): the task adds it and,
  // with path creation on, runs a creation pass.
  void AddRemoteAddress(const base::net::UDPAddr& addr);
  // Server: the path an unknown client path ID asks for.
  base::Result<std::shared_ptr<Path>> CreatePathFromRemote(ReceivedPacket& p);

 private:
  void Run();
  // Moves the announced addresses into the remote lists; true when one was new.
  bool TakeAddedAddresses();
  static constexpr size_t kMaxAddedAddresses = 64;
  uint8_t PriorityOf(const std::string& nic) const;
  int64_t LineTypeOf(const base::net::UDPAddr& remote) const;
  std::optional<float> WeightEntryOf(const base::net::UDPAddr& remote) const;

  Session& sess_;
  PconnManager* pconnMgr_;
  protocol::PathID nxtPathID_;
  std::vector<base::net::UDPAddr> remoteAddrs4_, remoteAddrs6_;
  std::map<std::string, std::string> configuredText_;  // resolved "ip:port" -> configured text
  base::Latch handshakeCompleted_, runClosed_;
  std::mutex addedMu_;
  std::vector<base::net::UDPAddr> added_;  // guarded by addedMu_
  base::Chan<bool> addedSignal_{1};
  base::Task task_;
};

}  // namespace quic
