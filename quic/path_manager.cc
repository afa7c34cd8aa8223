/*
 * Keeps the paths of one connection in step with its local and remote addresses. With a socket
 * manager, Setup spawns a task whose Run waits for the handshake, makes a first creation pass and
 * then sleeps until an interface change, an announced address or a stop wakes it. CreatePaths
 * tries each address pair through CreatePath, then lets CloseUnavailablePath drop what lost its
 * local address; on the server it advertises listen addresses instead. The remote lists need no
 * lock, since Setup fills them before the task starts and afterwards only the task changes them.
 * The path table is shared and is reached through the locks of paths_.
 */
#include "quic/path_manager.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "base/net/resolver.h"
#include "base/select.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/path_enable_decision.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/pconn_manager.h"

namespace quic {

std::optional<float> RemoteAddrWeightEntry(const std::map<std::string, float>& weights,
                                           const std::string& configured,
                                           const base::net::UDPAddr& resolved) {
  if (auto it = weights.find(configured); it != weights.end()) return it->second;
  if (auto it = weights.find(resolved.String()); it != weights.end()) return it->second;
  return std::nullopt;
}

std::map<std::string, std::string> ConfiguredWeightTexts(const std::map<std::string, float>& weights,
                                                         const AddrResolver& resolve) {
  std::map<std::string, std::string> out;
  for (const auto& [text, weight] : weights) {
    auto r = resolve(text);
    // A key already in "ip:port" form is found by the resolved lookup.
    if (!r.ok() || r->String() == text) continue;
    out.emplace(r->String(), text);
  }
  return out;
}

float RemoteAddrWeight(const std::map<std::string, float>& weights, const std::string& configured,
                       const base::net::UDPAddr& resolved) {
  return RemoteAddrWeightEntry(weights, configured, resolved).value_or(1.0f);
}

base::Duration WeightedRTT(base::Duration smoothed, float weight) {
  const double v = static_cast<double>(smoothed.Nanos()) * static_cast<double>(weight);
  // Written as a negated comparison so that NaN, as well as zero and negative products, ends as a
  // zero duration.
  if (!(v > 0)) return base::Duration();
  // The int64 maximum rounds up to 2^63 as a double, so the test must be >=: casting a product of
  // exactly 2^63 to int64_t would be undefined.
  if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return base::Duration::Nanoseconds(std::numeric_limits<int64_t>::max());
  }
  return base::Duration::Nanoseconds(static_cast<int64_t>(v));
}

bool LocalAddressStillPresent(const base::net::UDPAddr& pathLocal,
                              const std::vector<base::net::UDPAddr>& current) {
  for (const auto& a : current) {
    if (a.ip.Equal(pathLocal.ip)) return true;
  }
  return false;
}

// The client counts path IDs from 1 and the server from 2, and later steps are by two, so IDs
// chosen by the two ends cannot collide.
PathManager::PathManager(PathManagerSession& sess, PathSet& paths, PconnManager* pconnMgr)
    : sess_(sess),
      paths_(paths),
      pconnMgr_(pconnMgr),
      nxtPathID_(sess.Perspective() == protocol::PerspectiveClient ? 1 : 2) {
  LOG_INFO("CID %x setup path manager", sess_.ConnectionID());
}

// The task captures this, so it has to be joined before the members it uses are destroyed.
PathManager::~PathManager() { Stop(); }

std::vector<wire::AddAddressFrame> NewAdvertisements(const std::vector<base::net::UDPAddr>& locals,
                                                     std::set<std::string>& advertised) {
  std::vector<wire::AddAddressFrame> out;
  for (const auto& a : locals) {
    // The unspecified test comes first so that such an address never enters the set. A failed
    // insert covers both an address told in an earlier call and a duplicate within this list.
    if (a.ip.IsUnspecified() || !advertised.insert(a.String()).second) continue;
    wire::AddAddressFrame f;
    f.IPVersion = a.ip.Is4() ? 4 : 6;
    f.Addr = a;
    out.push_back(std::move(f));
  }
  return out;
}

void PathManager::Setup(const std::vector<base::net::UDPAddr>& remotes,
                        std::vector<base::net::UDPAddr> locals) {
  for (const auto& r : remotes) {
    (r.ip.Is4() ? remoteAddrs4_ : remoteAddrs6_).push_back(r);
  }
  serverLocals_ = std::move(locals);
  if (!pconnMgr_) return;
  const protocol::ConnectionID cid = sess_.ConnectionID();
  // Texts that fail to resolve are skipped silently by ConfiguredWeightTexts, so the resolver
  // passed in does the logging.
  configuredText_ = ConfiguredWeightTexts(
      sess_.GetConfig().RemoteAddrsWeight, [cid](std::string_view t) {
        auto r = base::net::ResolveAddr(t);
        if (!r.ok()) LOG_WARN("CID %x path manager: weight of %s not resolved: %v", cid, t, r.error());
        return r;
      });
  // Spawned last: Run reads the remote lists and configuredText_ without a lock, so they must be
  // complete by now.
  task_ = base::Spawn("path-manager", [this] { Run(); });
}

// Closing the latch releases the first wait in Run. On the client the creation pass follows there,
// on the task, and not in this call.
void PathManager::SignalHandshakeCompleted() {
  handshakeCompleted_.Close();
  if (sess_.Perspective() == protocol::PerspectiveServer && sess_.GetConfig().CreatePaths) {
    CreatePaths();
  }
}

void PathManager::AdvertiseAddresses(const std::vector<base::net::UDPAddr>& locals) {
  std::vector<wire::AddAddressFrame> frames;
  {
    // Picking the addresses and marking them as told happen under one lock, so two tasks calling
    // at once cannot both announce the same address. The frames are queued after it is released.
    std::lock_guard l(advertisedMu_);
    frames = NewAdvertisements(locals, advertisedLocAddrs_);
  }
  if (!frames.empty()) sess_.QueueAddAddresses(std::move(frames));
}

void PathManager::Stop() {
  // The latch has to close before the join, because it is what makes Run leave either of its
  // waits.
  runClosed_.Close();
  task_.Join();
}

void PathManager::Run() {
  const protocol::ConnectionID cid = sess_.ConnectionID();
  LOG_INFO("CID %x start run path manager", cid);
  {
    base::Select sel(sess_.Clock());
    const int kDone = sel.Add(handshakeCompleted_);
    sel.Add(runClosed_);
    // The handshake and the stop may both be set when Wait returns. The extra check lets the stop
    // win whichever index is reported, and the task then ends without reaching ClosePaths.
    if (sel.Wait() != kDone || runClosed_.IsClosed()) {
      LOG_INFO("CID %x received runClosed event to exit path manager immediately!", cid);
      return;
    }
  }
  const bool multipath = sess_.GetConfig().CreatePaths;
  LOG_INFO("CID %x received handshakeCompleted event to create paths, multipath:%v", cid,
           multipath);
  if (multipath) CreatePaths();
  base::Select sel(sess_.Clock());
  const int kChange = sel.Add(pconnMgr_->ChangePaths());
  const int kClosed = sel.Add(runClosed_);
  const int kAdded = sel.Add(addedSignal_);
  for (;;) {
    const int i = sel.Wait();
    if (i == kClosed) {
      LOG_INFO("CID %x received runClosed event to close paths", cid);
      break;
    }
    if (i == kAdded) {
      // The signal is drained before the list is taken. An address added in between raises it
      // again and costs at most an idle round; in the reverse order its signal could be swallowed
      // and the address left waiting.
      addedSignal_.TryRecv();
      // TakeAddedAddresses stands first in the condition so that the queue is emptied even with
      // path creation off.
      if (TakeAddedAddresses() && multipath) CreatePaths();
      continue;
    }
    if (i == kChange) {
      if (!pconnMgr_->ChangePaths().TryRecv()) {
        // A closed channel would stay ready and turn this loop into a busy spin, so its entry is
        // switched off while the other two remain.
        if (pconnMgr_->ChangePaths().IsClosed()) sel.Enable(kChange, false);
        continue;
      }
      LOG_INFO("CID %x received changePaths event, multipath:%v", cid, multipath);
      if (multipath) {
        LOG_INFO("CID %x received changePaths event to create paths", cid);
        CreatePaths();
      }
    }
  }
  ClosePaths();
  LOG_INFO("CID %x exit path manager", cid);
}

void PathManager::ClosePaths() {
  auto l = paths_.Read();
  for (const auto& [id, p] : l->paths) {
    // A close already queued (the session's own close asks too) is the same request.
    if (p->Open()) {
      p->RequestClose();
    } else {
      LOG_WARN("CID %x Close PathID %d do'nt open yet!", sess_.ConnectionID(), id);
    }
  }
}

void PathManager::AddRemoteAddress(const base::net::UDPAddr& addr) {
  // Without a socket manager Setup starts no task, so nobody would ever take the address from the
  // queue.
  if (!pconnMgr_) return;
  {
    std::lock_guard l(addedMu_);
    // A peer repeating its announcements must not grow the lists without bound.
    if (added_.size() >= kMaxAddedAddresses) return;
    added_.push_back(addr);
  }
  // The channel holds one signal. If it is full, the pending signal covers this address too, since
  // the task takes the whole list at once.
  addedSignal_.TrySend(true);
}

bool PathManager::TakeAddedAddresses() {
  std::vector<base::net::UDPAddr> added;
  {
    std::lock_guard l(addedMu_);
    // Swapping keeps the lock short: the event loop can go on adding while the comparisons below
    // run on the private copy.
    added.swap(added_);
  }
  bool any = false;
  for (const auto& a : added) {
    auto& list = a.ip.Is4() ? remoteAddrs4_ : remoteAddrs6_;
    const bool known = std::any_of(list.begin(), list.end(), [&](const base::net::UDPAddr& r) {
      return r.ip.Equal(a.ip) && r.port == a.port;
    });
    // The limit applies to each family's list separately and counts the addresses from Setup as
    // well.
    if (known || list.size() >= kMaxAddedAddresses) continue;
    list.push_back(a);
    any = true;
  }
  return any;
}

void PathManager::CreatePaths() {
  if (sess_.Perspective() == protocol::PerspectiveServer) {
    AdvertiseAddresses(serverLocals_);
    return;
  }
  if (!pconnMgr_) return;
  // One snapshot serves both the pairing and the closing below, so a path just made from it is not
  // judged against a different list.
  const std::vector<base::net::UDPAddr> locals = pconnMgr_->LocalAddrs();
  LOG_INFO("CID %x createPaths, pcmLocalAddrs:%v, remoteAddrs4:%v, remoteAddrs6:%v",
           sess_.ConnectionID(), locals, remoteAddrs4_, remoteAddrs6_);
  for (const auto& l : locals) {
    // Families are never mixed: two IPv4 locals with three IPv4 remotes and one IPv6 remote give
    // six calls. CreatePath returns early for a pair that already has a path, which makes
    // repeating the pass harmless.
    for (const auto& r : l.ip.Is4() ? remoteAddrs4_ : remoteAddrs6_) CreatePath(l, r);
  }
  CloseUnavailablePath(locals);
}

uint8_t PathManager::PriorityOf(const std::string& nic) const {
  const auto& ifaces = sess_.GetConfig().AggregatedIfaces;
  if (auto it = ifaces.find(nic); it != ifaces.end()) return it->second.Priority;
  return 64;
}

int64_t PathManager::LineTypeOf(const base::net::UDPAddr& remote) const {
  int64_t t = 0;
  for (const auto& info : sess_.GetConfig().RemoteAddrList) {
    // The search does not stop at a match, so the last matching entry decides; 0 means none
    // matched.
    if (info.IP == remote.ip.String() && info.Port == remote.port) t = info.LineType;
  }
  return t;
}

std::optional<float> WeightEntryForRemote(const std::map<std::string, float>& weights,
                                          const std::map<std::string, std::string>& configuredTexts,
                                          const base::net::UDPAddr& remote) {
  const std::string resolved = remote.String();
  auto it = configuredTexts.find(resolved);
  return RemoteAddrWeightEntry(weights, it == configuredTexts.end() ? resolved : it->second, remote);
}

std::optional<float> PathManager::WeightEntryOf(const base::net::UDPAddr& remote) const {
  return WeightEntryForRemote(sess_.GetConfig().RemoteAddrsWeight, configuredText_, remote);
}

void PathManager::CreatePath(const base::net::UDPAddr& local, const base::net::UDPAddr& remote) {
  const protocol::ConnectionID cid = sess_.ConnectionID();
  auto sock = pconnMgr_->Pconn(local.String());
  if (!sock) {
    LOG_ERROR("CID %x create path with locAddr %v invalid, not create pconn yet", cid,
              local.String());
    return;
  }
  const Config& cfg = sess_.GetConfig();
  const auto [nic, label] = GetIPInterface(local.ip);
  (void)label;
  PathOptions o;
  o.priority = PriorityOf(nic);
  o.nic = nic;
  const char* env = std::getenv("SCH_POLICY");
  // Either source is enough. The null check must come first, since a string_view cannot be built
  // from a null pointer.
  o.redundant = cfg.SchMode == 255 || (env && std::string_view(env) == "redundant");
  o.lineType = LineTypeOf(remote);
  o.checkLatestRTT = cfg.CheckLatestRTT;
  o.checkPathParams = handshake::PopulateCheckPathConfig(cfg.CheckPathConfig);

  {
    auto w = paths_.WriteForCreation();
    if (!w) return;
    std::vector<protocol::PathID> ids;
    for (const auto& [id, p] : (*w)->paths) {
      // This check shares the write lock with the insertion below, so two overlapping passes
      // cannot both create the same pair.
      if (p->LocalAddr().String() == local.String() &&
          p->Conn().RemoteAddr().String() == remote.String()) {
        return;
      }
      ids.push_back(id);
    }
    int tries = 0;
    // With 1 and 3 in use, a counter at 1 moves to 3, then 5, and stops. The bound of 128 steps
    // keeps the loop finite when nothing is free.
    while ((*w)->paths.count(nxtPathID_) != 0 && tries < 128) {
      nxtPathID_ = static_cast<protocol::PathID>(nxtPathID_ + 2);
      ++tries;
    }
    // The loop also ends when its tries run out, so the ID is tested once more before use.
    if ((*w)->paths.count(nxtPathID_) != 0) {
      // Every ID of our parity is taken: refuse rather than disturb a running path.
      LOG_ERROR("CID %x no free PathID for %s to %s", cid, local.String(), remote.String());
      return;
    }
    LOG_INFO("CID %x create the new PathID %v, existed paths: %v", cid, nxtPathID_, ids);
    auto conn = std::make_shared<ConnImpl>(sock, std::vector<base::net::UDPAddr>{remote});
    // The path and its group entry are added under the same lock, so CheckPathNeedEnable sees both
    // or neither. The group key is the local IP without port, the same text that method looks up.
    paths_.Start(*w, paths_.New(nxtPathID_, conn, o));
    (*w)->groups.Add(local.ip.String(), nxtPathID_);
    LOG_WARN(
        "CID %x created the new PathID %d ifName:%v priority:%d redundant:%v on %s to %s use "
        "pconn %v, checkPathParams:%+v, LineType:%v",
        cid, nxtPathID_, nic, o.priority, o.redundant, local.String(), remote.String(),
        conn->LocalAddr().String(), o.checkPathParams, o.lineType);
    nxtPathID_ = static_cast<protocol::PathID>(nxtPathID_ + 2);
  }
}

void PathManager::CloseUnavailablePath(const std::vector<base::net::UDPAddr>& current) {
  const protocol::ConnectionID cid = sess_.ConnectionID();
  // IDs and addresses are copied so that the read lock is released before the closing calls below,
  // which go back to paths_ and the session.
  std::map<protocol::PathID, base::net::UDPAddr> noted;
  {
    auto l = paths_.Read();
    for (const auto& [id, p] : l->paths) {
      // Path 0 is left out and so is never closed by this pass, even when its local address has
      // vanished.
      if (id != 0) noted[id] = p->LocalAddr();
    }
  }
  LOG_INFO("CID %x begin check paths, current paths: %v, pcmLocalAddrs: %v", cid, noted, current);
  std::vector<protocol::PathID> closed;
  for (const auto& [id, local] : noted) {
    if (LocalAddressStillPresent(local, current)) continue;
    LOG_WARN("CID %x close path %d connLocalAddr %v", cid, id, local.String());
    // The state goes at once; the RTT resets and the close bookkeeping are the loop's.
    if (auto p = paths_.ByID(id)) p->Health().Close(sess_.Clock().Now());
    // When the loop's queue is full, the path's own task is asked directly so that it still ends.
    // The path is looked up again because it may have left the table since the copy was made.
    if (!sess_.OfferClosePath(id)) {
      if (auto p = paths_.ByID(id); p && p->Open()) p->RequestClose();
    }
    pconnMgr_->ClosePconn(local.String());
    closed.push_back(id);
  }
  LOG_INFO("CID %x end check paths, closed paths: %v, pcmLocalAddrs: %v", cid, closed, current);
}

bool PathManager::CheckPathNeedEnable(Path& p) {
  const Config& cfg = sess_.GetConfig();
  EnableDecisionFacts f;
  f.fullmesh = cfg.EnableFullmeshPath;
  f.linkLines = cfg.LinkLineInfoList;
  f.nic = p.NIC();
  f.lineType = p.LineType();
  // Reduces a path to plain values while the lock is held. An unlisted remote keeps an empty
  // weight here, leaving its treatment to the decision function.
  auto fact = [&](Path& q) {
    const base::net::UDPAddr remote = q.Conn().RemoteAddr();
    return EnableMemberFact{q.PathID(), remote.String(), q.RTTStats()->SmoothedRTT(),
                            WeightEntryOf(remote), q.Health().SendPingCount()};
  };
  {
    auto l = paths_.Read();
    if (!f.fullmesh) {
      f.self = fact(p);
      if (const PathGroup* g = l->groups.Find(p.LocalAddr().ip.String())) {
        f.groupExists = true;
        f.groupSelected = g->selected;
        for (protocol::PathID id : g->paths) {
          auto it = l->paths.find(id);
          // A group may still name an ID that is no longer in the table; such IDs are skipped, as
          // is the candidate itself, which is already in f.self.
          if (it == l->paths.end() || it->second.get() == &p) continue;
          f.others.push_back(fact(*it->second));
        }
      }
    }
  }
  return DecidePathNeedEnable(sess_.ConnectionID(), f);
}

// Has three outcomes: a path, an error for a refused request, or a successful result holding a
// null pointer when creation is no longer allowed. Callers must test the pointer as well as the
// result.
base::Result<std::shared_ptr<Path>> PathManager::CreatePathFromRemote(ReceivedPacket& pkt) {
  const protocol::ConnectionID cid = sess_.ConnectionID();
  const protocol::PathID id = pkt.publicHeader.PathID;
  const bool client = sess_.Perspective() == protocol::PerspectiveClient;
  auto w = paths_.WriteForCreation();
  if (!w) return std::shared_ptr<Path>();
  auto& params = sess_.Params();
  const handshake::SchRunningMode mode = params.GetSchedulerRunMode();
  LOG_WARN("CID %x create PathID %v on %s to %s scheduler:%v triggered by remote", cid, id,
           pkt.rcvPconn ? pkt.rcvPconn->LocalAddr().String() : std::string(),
           pkt.remoteAddr.String(), mode);
  if ((*w)->paths.count(id) != 0) {
    return base::Error::New(base::Sprintf("CID %x trying to create already existing path %v", cid, id));
  }
  // The peer must use its own parity: a client accepts 2 from the server but refuses 3, and the
  // server does the opposite just below.
  if (client && id % 2 == 1) {
    return base::Error::New(base::Sprintf("CID %x server tries to create odd PathID %v", cid, id));
  }
  if (!client && id % 2 == 0) {
    return base::Error::New(base::Sprintf("CID %x client tries to create even PathID %v", cid, id));
  }
  std::shared_ptr<Connection> conn;
  if (pkt.rcvPconn) conn = sess_.NewServerConn(pkt.rcvPconn, pkt.remoteAddr);
  if (!conn) {
    return base::Error::New(base::Sprintf("CID %x PathID %v has no socket to answer on", cid, id));
  }
  PathOptions o;
  o.priority = 64;
  o.redundant = mode == handshake::Redundant;
  // Called only after every refusal above, so a rejected packet leaves the scheduler's settings
  // untouched.
  o.checkLatestRTT = sess_.AdjustSchedulerForPeerPath(mode, !client);
  o.checkPathParams = handshake::PopulateCheckPathConfig(params.GetCheckPathConfiguration());
  // The controller the client asked for in its hello, else our own.
  if (std::string cong = params.GetCongestionRunMode(); !cong.empty()) o.congestionControl = cong;
  auto path = paths_.New(id, std::move(conn), o);
  // Path info can arrive ahead of its path and waits under the ID. extract removes it as it is
  // read, so it is applied once, and before the path starts.
  if (auto info = (*w)->pendingInfos.extract(id)) {
    path->ApplyPeerPathInfo(info.mapped().Priority, info.mapped().LocalAddr, info.mapped().NIC);
  }
  // nxtPathID_ needs no update here, because the peer's IDs have the other parity.
  paths_.Start(*w, path);
  LOG_WARN(
      "CID %x created PathID %d on %s to %s scheduler:%v priority:%d by remote with "
      "checkPathParams:%+v and ignorePotentiallyFailed:%v",
      cid, id, path->LocalAddr().String(), pkt.remoteAddr.String(), mode, o.priority,
      o.checkPathParams, params.IgnorePotentiallyFailed());
  return path;
}

}  // namespace quic
