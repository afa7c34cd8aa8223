// The path manager of one connection: after the handshake it pairs every local address of the
// socket manager with every gateway address of the same family and makes a path for each new
// pair, re-runs that pass on every interface change, closes the paths whose local address is
// gone, decides whether a probed candidate may be enabled, and on the server makes the paths
// the client opens.
//
// Threads: its own task (creation passes, vanished addresses) and the session's event loop
// (CheckPathNeedEnable, CreatePathFromRemote). Creation holds the path set's lock for writing
// and checks under it that the session has not closed, so no path appears after the close
// handling walked the tables. What belongs to the loop (a path's pinger and RTT figures) is
// never touched here: forbidding a path hands its resets to the loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/latch.h"
#include "base/net/ip.h"
#include "base/task.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/path.h"
#include "quic/path_manager_session.h"
#include "quic/path_set.h"
#include "quic/received_packet.h"

namespace quic {

class PconnManager;

// The weight of a remote address: looked up by its text as configured, then by its resolved
// "ip:port"; none (or 1) when neither is listed.
std::optional<float> RemoteAddrWeightEntry(const std::map<std::string, float>& weights,
                                           const std::string& configured,
                                           const base::net::UDPAddr& resolved);
// Which configured weight text names each resolved "ip:port": every key of `weights` is
// resolved by `resolve`; a key that fails is left to the exact-text lookup, and of two keys
// naming one address the first in key order holds.
using AddrResolver = std::function<base::Result<base::net::UDPAddr>(std::string_view)>;
std::map<std::string, std::string> ConfiguredWeightTexts(const std::map<std::string, float>& weights,
                                                         const AddrResolver& resolve);
// The weight of a path's remote address, through the texts ConfiguredWeightTexts made.
std::optional<float> WeightEntryForRemote(const std::map<std::string, float>& weights,
                                          const std::map<std::string, std::string>& configuredTexts,
                                          const base::net::UDPAddr& remote);
float RemoteAddrWeight(const std::map<std::string, float>& weights, const std::string& configured,
                       const base::net::UDPAddr& resolved);
// The RTT a weight makes: smoothed RTT × weight, as a float product (never cut to a whole
// weight), saturating.
base::Duration WeightedRTT(base::Duration smoothed, float weight);
// Whether a path on `pathLocal` may stay while `current` holds the local addresses: its IP
// must equal one of theirs exactly (an address that only contains another's text is gone).
bool LocalAddressStillPresent(const base::net::UDPAddr& pathLocal,
                              const std::vector<base::net::UDPAddr>& current);

// The ADD_ADDRESS frames that announce each of `locals` not yet in `advertised` (texts), which
// then holds them too. An unspecified address names no address the peer could reach.
std::vector<wire::AddAddressFrame> NewAdvertisements(const std::vector<base::net::UDPAddr>& locals,
                                                     std::set<std::string>& advertised);

class PathManager {
 public:
  // `pconnMgr` is the client's socket manager (null on the server); all three outlive the
  // manager.
  PathManager(PathManagerSession& sess, PathSet& paths, PconnManager* pconnMgr);
  ~PathManager();
  PathManager(const PathManager&) = delete;
  PathManager& operator=(const PathManager&) = delete;

  // Reads the connection's remote addresses and starts the task (client only). `locals`: the
  // server's listen addresses.
  void Setup(const std::vector<base::net::UDPAddr>& remotes,
             std::vector<base::net::UDPAddr> locals = {});
  // On the loop. The server has no task: its creation pass, advertising, runs here.
  void SignalHandshakeCompleted();
  // Ends the task and joins it; once the handshake completed, every open path is told to close.
  void Stop();
  // Asks every open path to end, without waiting; safe to repeat.
  void ClosePaths();

  void CreatePaths();
  void CreatePath(const base::net::UDPAddr& local, const base::net::UDPAddr& remote);
  void CloseUnavailablePath(const std::vector<base::net::UDPAddr>& current);
  // On the loop, under the paths read lock of the caller's choosing (it takes it itself).
  bool CheckPathNeedEnable(Path& p);
  // A gateway address the peer announced (ADD_ADDRESS, from the loop): the task adds it and,
  // with path creation on, runs a creation pass.
  void AddRemoteAddress(const base::net::UDPAddr& addr);
  // Server: tells the peer of each of `locals` not told before; from any task.
  void AdvertiseAddresses(const std::vector<base::net::UDPAddr>& locals);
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

  PathManagerSession& sess_;
  PathSet& paths_;
  PconnManager* pconnMgr_;
  std::vector<base::net::UDPAddr> serverLocals_;  // the server's listen addresses
  std::mutex advertisedMu_;
  std::set<std::string> advertisedLocAddrs_;  // guarded by advertisedMu_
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
