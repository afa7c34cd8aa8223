/*
 * Hands out connections on pooled sessions, which are kept in one list per first gateway address.
 * Dial checks the configuration and chooses the settings template; openConnection then prunes
 * ended sessions, draws a slot, and either opens on the session in that slot or dials a new one. A
 * new session is registered with the rules engine and put at the front of its list before its
 * first connection is opened. That front insertion is why GetConnectionID and GetEnablePathNum
 * read the first entry and Dump prints newest first.
 */
#include "mpcore/transport/pool.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/net/ip.h"
#include "mpcore/transport/quic_session.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/sch_policy.h"

namespace corvane::transport {
namespace {

using rule::SpeedMode;

constexpr const char* kNoConnectionText = "no availiable connection";

// Stand-ins for a configuration that skipped FillDefaults; made once, never stored into it.
const std::shared_ptr<const quic::crypto::TLSConfig>& defaultTLS() {
  // The heap object is never deleted, so the returned reference stays valid even during static
  // destruction at exit. Initialisation of a local static is thread-safe, which matters because
  // openConnection calls this before it takes the pool lock.
  static const auto* tls = [] {
    Config c;
    // FillDefaults refuses an empty gateway list, so some entry is needed to get the TLS and QUIC
    // defaults; the address itself is not copied out.
    c.MultipathServer = {"-"};
    (void)FillDefaults(c);
    return new std::shared_ptr<const quic::crypto::TLSConfig>(c.TlsConfig);
  }();
  return *tls;
}

const quic::Config& defaultQuic() {
  static const auto* q = [] {
    Config c;
    c.MultipathServer = {"-"};
    (void)FillDefaults(c);
    // Copied by value because c, and its share of the settings, goes away when the lambda returns.
    return new quic::Config(*c.QuicConfig);
  }();
  return *q;
}

int64_t schPolicy(quic::SchPolicy p) { return static_cast<int64_t>(p); }

// The per-mode copy of the QUIC settings (Global and the unknown modes keep the template).
quic::Config populateQuicConfig(const quic::Config& tmpl, SpeedMode mode, bool enablePriority) {
  quic::Config c = tmpl;
  switch (mode) {
    case SpeedMode::kBonding:
      c.CreatePaths = true;
      c.CheckLatestRTT = true;
      c.SchMode = schPolicy(enablePriority ? quic::SchPolicy::kPriorityBasedBonding
                                           : quic::SchPolicy::kLowerRTTFirst);
      break;
    case SpeedMode::kFastSwitching:
      c.CreatePaths = true;
      c.CheckLatestRTT = true;
      c.SchMode = schPolicy(enablePriority ? quic::SchPolicy::kPriorityBasedFastSwitching
                                           : quic::SchPolicy::kFastSwitching);
      c.EnableEnhancedDatagram = false;
      break;
    case SpeedMode::kRedundant:
      c.CreatePaths = true;
      c.CheckLatestRTT = true;
      // Priority makes no difference here: both values of enablePriority give the same scheduler.
      c.SchMode = schPolicy(quic::SchPolicy::kRedundant);
      c.EnableEnhancedDatagram = false;
      break;
    default:
      break;
  }
  return c;
}

// The first gateway as the connections' remote address; empty when it is a name.
base::net::UDPAddr firstGateway(const Config& config) {
  auto a = base::net::UDPAddr::Parse(config.MultipathServer.front());
  return a.ok() ? *a : base::net::UDPAddr{};
}

base::Result<std::unique_ptr<Connection>> openStream(Session& s, const base::net::UDPAddr& remote) {
  // A session can end after the pool's last prune, so its state is asked again just before the
  // opening. This path gives a fixed text, not the session's own reason.
  if (!s.IsActive()) return base::Error::New("session is closed");
  return s.OpenStreamTo(remote);
}

base::Result<std::unique_ptr<Connection>> openDatagram(Session& s,
                                                       const base::net::UDPAddr& remote) {
  if (!s.IsActive()) return base::Error::New("session is closed");
  return s.OpenDatagramFlowTo(remote);
}

base::Result<std::unique_ptr<Connection>> openConn(Session& s, int connType,
                                                   const base::net::UDPAddr& remote) {
  switch (connType) {
    case kStreamConn:
      return openStream(s, remote);
    case kDatagramConn:
      return openDatagram(s, remote);
    default:
      return base::Error::New("invalid connection type");
  }
}

// Go's ParseUint(text, 16, 64) with its error ignored: anything that does not parse is 0.
uint64_t parseCIDFilter(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The whole text must be consumed. "1002" gives 0x1002, while "0x1002" stops at the x after
  // reading 0 and so counts as unparsed; an empty or overflowing text also gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

// The rules engine is borrowed, not owned, so one passed in must outlive the pool's use of it.
Pool::Pool(std::shared_ptr<SessionDialer> dialer, rule::RuleTables* rules)
    : dialer_(std::move(dialer)), rules_(rules ? rules : &rule::ProcessRuleTables()) {
  // Seeded once: reseeding at each dial would repeat draws within one clock tick.
  std::random_device rd;
  // Each draw supplies 32 bits, so the first is shifted up to fill the high half of the 64-bit
  // seed.
  rng_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
}

Pool::~Pool() = default;

void Pool::SetDialer(std::shared_ptr<SessionDialer> dialer) {
  std::lock_guard<std::mutex> l(mu_);
  dialer_ = std::move(dialer);
}

void Pool::Seed(uint64_t seed) {
  std::lock_guard<std::mutex> l(mu_);
  rng_.seed(seed);
}

void Pool::RegisterErrorHandler(std::function<void(base::Error)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  errorHandler_ = std::move(handler);
}

void Pool::RegisterSessionChan(std::shared_ptr<SessionChan> chan) {
  std::lock_guard<std::mutex> l(mu_);
  sessionChan_ = std::move(chan);
}

base::Result<std::unique_ptr<Connection>> Pool::Dial(const Config& config, SpeedMode mode,
                                                     int connType, bool enablePriority) {
  // Must come first: openConnection takes the front of the gateway list and draws from 0 to
  // SessionNum - 1, a range that does not exist for SessionNum 0.
  if (base::Error err = CheckConfig(config)) return err;
  const quic::Config& tmpl = config.QuicConfig ? *config.QuicConfig : defaultQuic();
  return openConnection(config, tmpl, mode, connType, enablePriority);
}

// Looks at sessions of every mode in the list, so a Global dial also reports an ended Bonding
// session. Live entries are moved over in order, keeping the newest first, and ended ones leave
// the list, so none is reported twice.
void Pool::pruneLocked(List& list) {
  List live;
  for (auto& cc : list) {
    if (cc.session->IsActive()) {
      live.push_back(std::move(cc));
      continue;
    }
    // The opening fails with the reason the session ended, which is what the hook is told.
    auto probe = cc.session->OpenStream();
    base::Error reason = probe.ok() ? base::Error() : probe.error();
    // If the probe opens after all, its stream is closed at once and the hook receives an empty
    // error.
    if (probe.ok()) (void)(*probe)->Close();
    if (errorHandler_) errorHandler_(reason);
    rules_->RemoveSessionFromRule(cc.speedMode, cc.session->GetConnectionID());
    (void)cc.session->Close(base::Error::New("close inactive connection"));
  }
  list = std::move(live);
}

base::Result<std::unique_ptr<Connection>> Pool::openConnection(const Config& config,
                                                               const quic::Config& tmpl,
                                                               SpeedMode mode, int connType,
                                                               bool enablePriority) {
  // Only the first gateway forms the key, so two configurations that differ just in later gateways
  // share their sessions.
  const std::string& key = config.MultipathServer.front();
  const base::net::UDPAddr remote = firstGateway(config);
  const auto& tls = config.TlsConfig ? config.TlsConfig : defaultTLS();

  std::lock_guard<std::mutex> l(mu_);
  // Creates an empty list for a new gateway, and it remains if the dial fails; the lookups below
  // therefore test for an empty list as well as a missing one.
  List& list = clientConnections_[key];
  pruneLocked(list);

  std::vector<std::shared_ptr<Session>> candidates;
  for (const auto& cc : list) {
    if (cc.speedMode == mode && cc.session->IsActive()) candidates.push_back(cc.session);
  }
  // Over the slots, not the candidates: an empty slot means a new session.
  std::uniform_int_distribution<int> slot(0, config.SessionNum - 1);
  // With SessionNum 3 and one candidate, 0 reuses it while 1 and 2 dial, so two flows in three
  // bring a new session. With SessionNum 1 and two candidates, only index 0, the newest, can be
  // drawn.
  const size_t index = static_cast<size_t>(slot(rng_));
  if (index < candidates.size()) {
    Session& s = *candidates[index];
    LOG_DEBUG("[MpCore] reuse %v SpeedMode connection index %d CID %x", mode, index,
              s.GetConnectionID());
    auto conn = connType == kDatagramConn ? openDatagram(s, remote) : openStream(s, remote);
    if (conn.ok()) return conn;
    if (connType == kDatagramConn) {
      LOG_DEBUG("[MpCore] %v SpeedMode CID %x openDatagram failed: %v", mode, s.GetConnectionID(),
                conn.error());
    } else {
      LOG_DEBUG("[MpCore] %v SpeedMode CID %x openStream failed: %v", mode, s.GetConnectionID(),
                conn.error());
    }
    // The opening may have failed because the session just ended, so it is dropped before the new
    // one is added. One that merely refused is still active and stays, which can take the mode
    // above SessionNum.
    pruneLocked(list);
  }

  LOG_INFO("[MpCore] Dial to %v for %v SpeedMode, EnablePriority:%v", config.MultipathServer, mode,
           enablePriority);
  // Most flows reuse a session: the per-mode copy of the settings is made only here.
  auto dialed = mode == SpeedMode::kGlobal
                    ? dialer_->Dial(config.MultipathServer, tls, tmpl)
                    : dialer_->Dial(config.MultipathServer, tls,
                                    populateQuicConfig(tmpl, mode, enablePriority));
  // Returning here leaves the list and the rules engine without any trace of the failed dial.
  if (!dialed.ok()) {
    LOG_ERROR("[MpCore] %v SpeedMode create new connection failed: %v", mode, dialed.error());
    return dialed.error();
  }
  std::shared_ptr<Session> session = std::move(dialed).value();
  LOG_INFO("[MpCore] %v SpeedMode create new connection ok, CID %x", mode,
           session->GetConnectionID());
  rules_->InsertSession2Rule(mode, session->GetConnectionID());
  list.push_front(connectionContext{mode, session});
  // TrySend comes before IsClosed, so the warning is logged only when a post to an open queue
  // failed. The session is already pooled by then and is used whatever the outcome.
  if (mode != SpeedMode::kGlobal && sessionChan_ && !sessionChan_->TrySend(session) &&
      !sessionChan_->IsClosed()) {
    LOG_WARN("[MpCore] sessionChan is full");
  }
  return openConn(*session, connType, remote);
}

void Pool::Stop(const Config& config) {
  if (config.MultipathServer.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  LOG_INFO("[MpCore] stop client");
  auto it = clientConnections_.find(config.MultipathServer.front());
  if (it != clientConnections_.end()) {
    for (auto& cc : it->second) {
      // A close error is only logged; the loop goes on and the whole list is erased afterwards.
      // The rules engine is not told, so its connection IDs stay listed.
      if (base::Error err = cc.session->Close(base::Error::New("close normally"))) {
        LOG_INFO("CID %x close err:%v", cc.session->GetConnectionID(), err);
      }
    }
  }
  LOG_INFO("[MpCore] delete session");
  if (it != clientConnections_.end()) clientConnections_.erase(it);
}

std::string Pool::Dump(const Config& config, std::string_view kind, std::string_view cidFilter) {
  if (config.MultipathServer.empty()) return {};
  const uint64_t filter = parseCIDFilter(cidFilter);
  std::lock_guard<std::mutex> l(mu_);
  auto it = clientConnections_.find(config.MultipathServer.front());
  if (it == clientConnections_.end()) return {};
  std::string out;
  for (auto& cc : it->second) {
    const uint64_t cid = cc.session->GetConnectionID();
    // The text is tested for emptiness, not the number for 0, so "zz" does not mean all sessions:
    // it matches only one whose ID is 0.
    if (!cidFilter.empty() && filter != cid) continue;
    if (kind == "CID") {
      base::Appendf(out, "%-16v : %x\n", rule::ToString(cc.speedMode), cid);
    } else if (kind == "path") {
      out += cc.session->ExportPathInfos();
    } else if (kind == "stream") {
      out += cc.session->ExportStreamInfos();
    } else {
      out += cc.session->ExportPathInfos();
      out += cc.session->ExportStreamInfos();
    }
  }
  return out;
}

base::Result<uint64_t> Pool::GetConnectionID(const Config& config) {
  if (config.MultipathServer.empty()) return base::Error::New(kNoConnectionText);
  std::lock_guard<std::mutex> l(mu_);
  auto it = clientConnections_.find(config.MultipathServer.front());
  if (it == clientConnections_.end() || it->second.empty()) {
    return base::Error::New(kNoConnectionText);
  }
  // The session's state is not checked, so this may be the ID of one that has ended since the last
  // dial.
  return it->second.front().session->GetConnectionID();
}

int Pool::GetEnablePathNum(const Config& config) {
  if (config.MultipathServer.empty()) return 0;
  std::lock_guard<std::mutex> l(mu_);
  auto it = clientConnections_.find(config.MultipathServer.front());
  if (it == clientConnections_.end() || it->second.empty()) return 0;
  return it->second.front().session->GetEnablePathNum();
}

Pool& ProcessPool() {
  // Never deleted, so the pool remains usable while other statics are destroyed at exit.
  static Pool* pool = new Pool(std::make_shared<QuicSessionDialer>());
  return *pool;
}

void SetProcessPoolDialer(std::shared_ptr<SessionDialer> dialer) {
  // Affects later dials only; sessions already pooled are kept and still reused.
  ProcessPool().SetDialer(std::move(dialer));
}

base::Result<std::unique_ptr<Connection>> OpenConn(Session& session) {
  // Passes no remote address, unlike the pooled path, which hands over the first gateway.
  return session.OpenStream();
}

}  // namespace corvane::transport
