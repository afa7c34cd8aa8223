/*
 * Starts and stops the client core, one generation at a time. BeginCoreStart claims the running
 * flag and hands out a CoreStart; StartMultiPathCore waits for the preceding start's task, turns
 * the configuration into server addresses and a core::Config, tries to start an Instance, with
 * pauses if retries are on, and publishes it. StopCore ends the current generation and takes down
 * the SOCKS5 listener and the Instance. One mutex guards this state, and the generation number
 * tells a task whether the core is still its own. The replaceable hooks have a mutex of their own
 * and are copied before use.
 */
#include "mpcore/accstart/core_task.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "base/flag_set.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "base/select.h"
#include "mpcore/accstart/int16_text.h"
#include "mpcore/accstart/registration.h"
#include "mpcore/proxy/stream_header.h"
#include "mpcore/register/controller_endpoints.h"
#include "mpcore/socks5/server.h"
#include "mpcore/socks5_handler.h"
#include "mpcore/utils/cache_service.h"
#include "mpcore/utils/mask.h"
#include "mpcore/utils/settings.h"
#include "quic/internal/crypto/tls_config.h"

namespace corvane::accstart {
namespace {

// An empty option gives an empty list.
std::vector<std::string> SplitOption(const std::string& s) {
  if (s.empty()) return {};
  return utils::SplitOn(s, ',');
}

base::Result<float> ParseFloat32(const std::string& s) {
  std::string why;
  double d = 0;
  if (!base::ParseGoFloat(s, &d, &why)) {
    // strconv's own words for the two failures.
    const char* text = why == "value out of range" ? "value out of range" : "invalid syntax";
    return base::Error::New(base::Sprintf("strconv.ParseFloat: parsing %q: %s", s, text));
  }
  // A value such as 1e39 fits a double but not a float, and converting it would be undefined
  // behaviour, so it is refused before the cast. Infinities and NaN skip this check and convert as
  // they are.
  if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) {
    return base::Error::New(base::Sprintf("strconv.ParseFloat: parsing %q: value out of range", s));
  }
  return static_cast<float>(d);
}

struct TaskDeps {
  CoreTaskDeps d;
  base::Clock& clock() const { return d.clock ? *d.clock : base::SystemClock(); }
};

std::mutex& DepsMu() {
  static std::mutex mu;
  return mu;
}
TaskDeps& Deps() {
  static TaskDeps deps;
  return deps;
}
// Returns a copy with the unset hooks filled in, so callers run hooks without holding the lock and
// a running start keeps the set it began with. Defaults go into the copy only; the stored hooks
// stay unset. The report hook gets no default here, which is why Report tests it.
CoreTaskDeps CurrentDeps() {
  std::lock_guard<std::mutex> l(DepsMu());
  CoreTaskDeps d = Deps().d;
  if (!d.startInstance) {
    d.startInstance = [](core::Config c, core::CloseHook h) {
      return core::StartInstance(std::move(c), std::move(h));
    };
  }
  if (!d.stopInstance) {
    d.stopInstance = [](const std::shared_ptr<core::Instance>& i) { return i->Stop(); };
  }
  if (!d.reRegister) {
    d.reRegister = [](const std::vector<std::string>& endpoints, const std::string& request) {
      utils::CacheServiceImpl cache;
      return register_::Register(endpoints, request, cache, 10, false);
    };
  }
  if (!d.clock) d.clock = &base::SystemClock();
  return d;
}

// The state the current generation owns.
struct CoreState {
  std::mutex mu;
  // Raised by every successful BeginCoreStart and by every stop that finds a core running. From 0,
  // a start takes 1 and a stop makes it 2; the task still holding 1 then knows that its core has
  // been given up, and the next start takes 3.
  uint64_t generation = 0;
  // Set when a start is claimed, not when the Instance is up, so a second start is refused while
  // the first is still trying.
  bool running = false;
  // Done latch of the latest start. The next start takes it as its previousDone, which chains the
  // tasks so that they run one after another.
  std::shared_ptr<base::Latch> lastDone;
  std::unique_ptr<socks5::Server> socks;
};
CoreState& State() {
  static CoreState s;
  return s;
}

void StopCore(std::optional<uint64_t> onlyGeneration);

void Report(const CoreTaskDeps& deps, const std::string& msg) {
  if (deps.report) (void)deps.report("", "", msg);
}

// Step 8 of the "gateway max" registration: the gateway list of the new registration.
void ApplyReRegistration(cmd::ClientConfig& cfg, const register_::Access& access, bool multiOp) {
  cfg.Server.clear();
  cfg.RemoteAddrList.clear();
  cfg.LinkLineInfoList.clear();
  if (cfg.EnableQdSch) {
    LOG_INFO("[MainProcess] qd schedule mode and use all public addrs");
    for (const register_::AccessInfo& p : access.PublicInfos) {
      size_t colon = p.PublicAddr.rfind(':');
      if (colon == std::string::npos) {
        LOG_ERROR("[MainProcess] resolve udp addr %s err: %v", p.PublicAddr,
                  base::Error::New("missing port in address"));
        continue;
      }
      // Only tests that the address resolves; the result is not kept, as getQuicServerAddrs
      // resolves the stored IP and port again.
      auto resolved = base::net::ResolveAddr(p.PublicAddr);
      if (!resolved.ok()) {
        LOG_ERROR("[MainProcess] resolve udp addr %s err: %v", p.PublicAddr, resolved.error());
        continue;
      }
      const std::string portText = p.PublicAddr.substr(colon + 1);
      int64_t port = 0;
      auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      // The number must use up the whole text: for 443x the parse succeeds but stops at the x, so
      // the entry is refused.
      if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
        LOG_ERROR("[MainProcess] parse udp addr port %s err: %v", p.PublicAddr,
                  base::Error::New(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax",
                                                 portText)));
        continue;
      }
      cmd::RemoteAddrInfo r;
      r.IP = p.PublicAddr.substr(0, colon);
      r.LineType = p.LineType;
      r.Port = port;
      r.Weight = static_cast<int64_t>(p.Weight);
      cfg.RemoteAddrList.push_back(r);
    }
  } else if (multiOp) {
    LOG_INFO("[MainProcess] Multi operator enabled, use all public addrs");
    for (const register_::AccessInfo& p : access.PublicInfos) {
      if (!p.PublicAddr.empty()) cfg.Server += p.PublicAddr + ",";
    }
  } else {
    cfg.Server = access.PublicInfos.front().PublicAddr;
  }
}

// Registers again after "gateway max"; the process ends when no usable registration comes.
base::Error ReRegister(const CoreTaskDeps& deps, cmd::ClientConfig& cfg,
                       const base::Error& startErr, QuicServerAddrs& servers) {
  register_::RegisterRequest req = MakeRegisterRequest(cfg);
  LOG_INFO("[MainProcess] Register to %s env", register_::EnvName(cfg.RegEnv));
  const std::vector<std::string> endpoints = register_::ControllerEndpoints(cfg.RegEnv);
  const bool multiOp = MultiOperatorSwitch(cfg, endpoints);
  register_::RegisterOutcome r = deps.reRegister(endpoints, RegisterRequestText(req, false));
  // An empty token is what marks a failed registration. The report and the fatal log carry the
  // start error that led here.
  if (r.access.Token.empty()) {
    Report(deps, base::Sprintf("Failed to Register: request:%s %s",
                               RegisterRequestText(req, true), startErr.Text()));
    LOG_FATAL("[MainProcess] register failed: %v", startErr);
  }
  cfg.Token = r.access.Token;
  cfg.RealAddr = r.access.RealAddr;
  if (r.access.PublicInfos.empty()) {
    LOG_FATAL("[MainProcess] register failed: no availiable server");
  }
  ApplyReRegistration(cfg, r.access, multiOp);
  // The caller's server set is replaced only on success. As cfg is changed in place too, the next
  // attempt is built with both the new token and the new gateways.
  auto again = getQuicServerAddrs(cfg);
  if (!again.ok()) return again.error();
  servers = std::move(*again);
  return {};
}

}  // namespace

// Resolves the configured gateways, from RemoteAddrList under qd scheduling and otherwise from the
// Server string. The first address that cannot be resolved fails the whole call. Weights are keyed
// by the host and port as configured, while the address list holds the resolved text.
base::Result<QuicServerAddrs> getQuicServerAddrs(const cmd::ClientConfig& cfg) {
  QuicServerAddrs out;
  auto resolve = [&](const std::string& hostport) -> base::Error {
    auto a = base::net::ResolveAddr(hostport);
    if (!a.ok()) {
      LOG_ERROR("[MpCore] Resolve server address err: %v", a.error());
      return a.error();
    }
    out.addrs.push_back(a->String());
    return {};
  };
  if (cfg.EnableQdSch) {
    for (const cmd::RemoteAddrInfo& r : cfg.RemoteAddrList) {
      const std::string item = base::Sprintf("%s:%d", r.IP, r.Port);
      if (base::Error e = resolve(item)) return e;
      out.weights[item] = static_cast<float>(r.Weight);
    }
    return out;
  }
  for (const std::string& item : utils::SplitOn(cfg.Server, ',')) {
    if (item.empty()) continue;
    std::vector<std::string> parts = utils::SplitOn(item, ':');
    if (parts.size() < 2) {
      LOG_ERROR("[MpCore] Server address format invalid");
      return base::Error::New(base::Sprintf("server address %v is invalid", item));
    }
    const std::string hostport = parts[0] + ":" + parts[1];
    if (base::Error e = resolve(hostport)) return e;
    if (parts.size() == 3) {
      auto w = ParseFloat32(parts[2]);
      if (!w.ok()) {
        LOG_ERROR("[MpCore] Parse server weight err: %v", w.error());
        return w.error();
      }
      out.weights[hostport] = *w;
    }
  }
  return out;
}

// Reads interface names with optional priorities: eth0:10,wlan0 gives eth0 priority 10 and wlan0
// the default 64. An item with three or more parts is passed over silently, while a bad priority
// fails the call. A name given twice keeps its last priority.
base::Result<std::map<std::string, quic::PathAttrs>> parseAggregatedPathAttrs(
    const std::string& ifNames) {
  std::map<std::string, quic::PathAttrs> out;
  if (ifNames.empty()) return out;
  for (const std::string& item : utils::SplitOn(ifNames, ',')) {
    if (item.empty()) continue;
    std::vector<std::string> parts = utils::SplitOn(item, ':');
    if (parts.size() >= 3) continue;
    int64_t prio = 64;
    if (parts.size() == 2 && !parts[1].empty()) {
      int16_t v = 0;
      if (base::Error e = ParseInt16(parts[1], v)) {
        LOG_ERROR("[MpCore] parse ifName %s priority err: %v", parts[0], e);
        return e;
      }
      prio = v;
    }
    // The 16-bit parse lets through values that the 8-bit field cannot hold: 300 would be stored
    // as 44 without this check.
    if (prio < 0 || prio > 255) {
      LOG_ERROR("[MpCore] ifName %s priority %d is invalid", parts[0], prio);
      return base::Error::New(base::Sprintf("ifName %s priority %d is invalid", parts[0], prio));
    }
    out[parts[0]] = quic::PathAttrs{static_cast<uint8_t>(prio)};
  }
  return out;
}

// Maps the flat client configuration onto the nested core, transport and QUIC settings. It is
// called anew for each attempt, because the config is moved into the start hook and a
// re-registration may have changed the token and servers since the last one.
core::Config BuildCoreConfig(const cmd::ClientConfig& c, const QuicServerAddrs& servers,
                             const std::map<std::string, quic::PathAttrs>& ifaces,
                             core::SendMessageFunc report) {
  core::Config cfg;
  cfg.Mode = static_cast<int>(c.ServiceMode);
  cfg.PaaSConfig.Token = c.Token;
  cfg.PradexConfig = {c.KeyID, c.CipherText, c.Signature};
  cfg.ReportVarnel = std::move(report);

  core::ProxyConfig& p = cfg.ProxyConfig;
  core::UdpConfig udp;
  udp.Direct = c.UDPDirect;
  udp.DNSDirect = c.DNSDirect;
  udp.EnableDatagram = c.EnableDatagram;
  udp.MaxDist = static_cast<int>(c.UDPMaxDist);
  udp.MaxSndBuffer = static_cast<int>(c.UDPSendBufferSize);
  udp.Timeout = base::Duration::Milliseconds(c.UDPTimeOut);
  udp.ProbePort = c.ProbePort;
  p.UdpConfig = udp;
  p.TcpConfig = core::TcpConfig{c.TCPDirect};
  p.BindIfName = c.BindIfName;
  p.T2Acc = c.T2Acc;
  p.T2Out = c.T2Out;
  p.T2APP = c.T2APP;
  p.T2AccIPPrefixBlacklist = SplitOption(c.T2AccIPPrefixBlacklist);
  p.T2AccIPPrefixWhitelist = SplitOption(c.T2AccIPPrefixWhitelist);
  p.T2AccDomainBlacklist = SplitOption(c.T2AccDomainBlacklist);
  p.T2AccDomainWhitelist = SplitOption(c.T2AccDomainWhitelist);
  p.T2AccDomainSuffixBlacklist = SplitOption(c.T2AccDomainSuffixBlacklist);
  p.T2AccDomainSuffixWhitelist = SplitOption(c.T2AccDomainSuffixWhitelist);
  p.Quindle = c.Quindle;
  p.QuindleGW = c.QuindleGW;
  p.QuindleToken = c.QuindleToken;
  p.AuthCode = c.AuthCode;
  p.EnableObfuscated = c.EnableObfuscated;
  p.EncryptSign = c.EncryptSign;
  p.PPv2 = c.PPv2;
  p.TOA = c.TOA;
  p.RealAddr = c.RealAddr;

  transport::Config& t = cfg.TransportConfig;
  t.MultipathServer = servers.addrs;
  t.SessionNum = static_cast<int>(c.SessionNum);
  t.MaxRetryTimes = static_cast<int>(c.MaxRetryTimes);
  t.EnablePriority = c.EnablePrioritySched;
  t.TlsConfig = quic::crypto::NewClientTLSConfig(c.GatewayDomain);

  // A fresh object per call, so an Instance from one attempt never shares its QUIC settings with
  // the next.
  auto q = std::make_shared<quic::Config>();
  q->ClientVersion = c.Version;
  q->HandshakeTimeout = base::Duration::Seconds(5);
  q->IdleTimeout = base::Duration::Seconds(30);
  q->KeepAlive = true;
  q->CreatePaths = c.EnableMp;
  q->SchMode = c.SchMode;
  q->AggregatedIfaces = ifaces;
  q->DisableEncryption = c.DisableCrypto;
  q->CheckLatestRTT = c.CheckLatestRTT;
  q->CongestionControl = c.CongestionControl;
  q->DisableConnectionFlowControl = c.DisableConnectionFlowControl;
  q->CheckPathConfig.MaxRttThreshold = c.MaxRttThreshold;
  q->CheckPathConfig.MinRttFactor = c.MinRttFactor;
  q->CheckPathConfig.LatestRttFactor = c.LatestRttFactor;
  q->CheckPathConfig.OuterCwndGain = c.OuterCwndGain;
  q->CheckPathConfig.LatestRttSampleInterval = c.LatestRttSampleInterval;
  q->CheckPathConfig.MinWaitingWhenPathFailed = c.MinWaitingWhenPathFailed;
  q->CheckPathConfig.MaxRttDisableAggregation = c.MaxRttDisableAggregation;
  q->FastSwitchingConfig.MinSwitchRTT = c.MinSwitchRTT;
  q->FastSwitchingConfig.SwitchTolerance = c.SwitchTolerance;
  q->FastSwitchingConfig.DisableAutoSwitch = c.DisableAutoSwitch;
  q->DisablePacing = c.DisablePacing;
  q->MaxDelayUntilFailed = c.MaxDelayUntilFailed;
  q->MinDelayUntilLost = c.MinDelayUntilLost;
  q->TimeReorderingFraction = c.TimeReorderingFraction;
  q->RemoteAddrsWeight = servers.weights;
  q->ExtendedConfig = c.ExtendedConfig;
  q->EnableMultipathHandshake = c.EnableMultipathHandshake;
  q->EnableEnhancedDatagram = c.EnableEnhancedDatagram;
  q->JitterDelay = c.JitterDelay;
  q->EnableSinglePathSmoothing = c.EnableSinglePathSmoothing;
  q->DelayFactor = static_cast<float>(c.DelayFactor);
  q->PathIdleTimeout = c.PathIdleTimeout;
  q->IgnorePotentiallyFailed = c.IgnorePotentiallyFailed;
  q->EnableFullmeshPath = c.EnableQdSch;
  for (const cmd::RemoteAddrInfo& r : c.RemoteAddrList) {
    q->RemoteAddrList.push_back(quic::RemoteAddrInfo{r.IP, r.LineType, r.Port, r.Weight});
  }
  for (const cmd::LinkLineInfo& l : c.LinkLineInfoList) {
    q->LinkLineInfoList.push_back(quic::LinkLineInfo{l.LinkType, l.LinkName, l.LineType});
  }
  t.QuicConfig = q;
  return cfg;
}

// Close hook given to each Instance. Only a close by the controller ends the process; other
// errors, and a close without one, are ignored here. The match is on the error's text, so
// rewording that message where it is made would disable this exit.
void CoreCloseHook(base::Error err) {
  if (err && err.Text().find("close session by controller") != std::string::npos) {
    LOG_FATAL("%v", err);
  }
}

// Replaces the whole set, the report hook included: a default report installed earlier is lost if
// the new set has none. A start already under way keeps its own copy for its attempts.
void SetCoreTaskDeps(CoreTaskDeps deps) {
  std::lock_guard<std::mutex> l(DepsMu());
  Deps().d = std::move(deps);
}

void SetCoreTaskDefaultReport(core::SendMessageFunc report) {
  std::lock_guard<std::mutex> l(DepsMu());
  if (!Deps().d.report) Deps().d.report = std::move(report);
}

bool IsRunning() {
  CoreState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.running;
}

// Checks and claims the running flag under one lock, so of two simultaneous calls one gets a start
// and the other null. A caller that gets a start must run StartMultiPathCore on it: the next start
// waits for its done latch.
std::shared_ptr<CoreStart> BeginCoreStart(std::shared_ptr<StartOutcome> outcome) {
  CoreState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.running) return nullptr;
  auto start = std::make_shared<CoreStart>();
  start->generation = ++s.generation;
  start->ctx = base::Context::WithCancel(base::Context::Background());
  start->outcome = std::move(outcome);
  start->previousDone = s.lastDone;
  s.lastDone = start->done;
  s.running = true;
  return start;
}

// The lock is held while the address is read, since StopCore may otherwise take the server away
// and destroy it. Gives an empty string when there is no listener.
std::string Socks5ListenAddr() {
  CoreState& s = State();
  std::lock_guard<std::mutex> l(s.mu);
  return s.socks ? s.socks->Addr().String() : "";
}

// Tries to bring up an Instance for this start, and the SOCKS5 listener if enabled. No error means
// that the core was published or the start was cancelled; after an error the caller undoes
// whatever was set up. Changes made to cfg by a re-registration carry over to the following
// attempts.
base::Error startMultiPathCore(const CoreStart& start, cmd::ClientConfig& cfg) {
  const CoreTaskDeps deps = CurrentDeps();
  base::Clock& clock = *deps.clock;
  auto servers = getQuicServerAddrs(cfg);
  if (!servers.ok()) return servers.error();
  auto ifaces = parseAggregatedPathAttrs(cfg.AggregatedIfNames);
  if (!ifaces.ok()) return ifaces.error();
  proxy::SetBlockPrivateAddr(cfg.BlockPrivateAddr);
  std::string ifText = "map[";
  for (const auto& [name, attrs] : *ifaces) {
    // The opening text is 4 characters long, so anything longer already has an entry and needs a
    // space: map[eth0:{Priority:10} wlan0:{Priority:64}].
    if (ifText.size() > 4) ifText += " ";
    ifText += base::Sprintf("%s:{Priority:%d}", name, attrs.Priority);
  }
  ifText += "]";
  LOG_INFO("[MpCore] Quic servers: %v, weight: %v, ifNames: %s, block private: %v",
           servers->addrs, servers->weights, ifText, cfg.BlockPrivateAddr);
  if (cfg.GatewayDomain.empty()) {
    LOG_WARN("[MpCore] No gateway domain given: the gateway's certificate is not verified");
  }

  base::Duration pause;
  while (!start.ctx->IsDone()) {
    core::Config coreCfg = BuildCoreConfig(cfg, *servers, *ifaces, deps.report);
    auto inst = deps.startInstance(std::move(coreCfg), CoreCloseHook);
    base::Error err = inst.ok() ? base::Error() : inst.error();
    if (inst.ok()) {
      CoreState& s = State();
      std::unique_lock<std::mutex> l(s.mu);
      // StopCore raises the generation under this same lock. A stop that came first is therefore
      // seen here, and one that comes later finds the Instance already in its slot and stops it.
      if (start.ctx->IsDone() || s.generation != start.generation) {
        // Stopped while StartInstance ran: this Instance is nobody's but ours.
        l.unlock();
        LOG_INFO("[MpCore] Start cancelled, stop the instance it made");
        (void)deps.stopInstance(*inst);
        return {};
      }
      SetCurrentInstance(*inst);
      LOG_INFO("[MpCore] Start client instance token %v running %v config:%+v",
               utils::Mask((*inst)->GetToken()), (*inst)->IsRunning(), (*inst)->GetConfig());
      if (cfg.EnableSocks5) {
        LOG_INFO("start socks5 server");
        std::optional<socks5::Auth> auth;
        // A password without a user name has no effect: the server then runs with no credentials.
        if (!cfg.Socks5User.empty()) auth = socks5::Auth{cfg.Socks5User, cfg.Socks5Pass};
        auto handler = std::make_shared<core::Socks5Handler>(start.ctx, *inst);
        // Under the lock: the stop sequence sees either no listener or this one.
        auto server = socks5::Server::New(start.ctx, cfg.Socks5Addr, auth, handler);
        if (!server.ok()) {
          LOG_ERROR("[MpCore] Start socks5 server error: %v", server.error());
          // Returning releases the lock, which StopCore needs: StartMultiPathCore answers this
          // error by stopping the generation, and with it the Instance published above. A listener
          // that cannot start thus takes the core down.
          return server.error();
        }
        // The old server is destroyed after the unlock, so its shutdown does not run with the
        // state lock held.
        std::unique_ptr<socks5::Server> old = std::exchange(s.socks, std::move(*server));
        l.unlock();
        old.reset();
      }
      return {};
    }
    // A full gateway calls for other gateways, unless the configuration names its servers as
    // assigned. If the new addresses cannot be resolved, the start ends even with KeepRetry set.
    if (!cfg.IsAssignServer && err.Text().find("gateway max") != std::string::npos) {
      if (base::Error e = ReRegister(deps, cfg, err, *servers)) return e;
    }
    if (!cfg.KeepRetry) {
      LOG_ERROR("[MpCore] Start client instance error: %v, exit", err);
      return err;
    }
    // The pause grows by one second per failed attempt and stays at ten once it gets there.
    if (pause < base::Duration::Seconds(10)) pause = pause + base::Duration::Seconds(1);
    LOG_WARN("[MpCore] Start client instance error: %v, try again after %v", err, pause);
    // A stop ends the pause: the next start waits for this task to end.
    start.ctx->Done().WaitUntil(clock.Now() + pause, clock);
  }
  return {};
}

// Body of one start task. It takes cfg by value, so what a re-registration changes is gone when
// this start ends.
void StartMultiPathCore(std::shared_ptr<CoreStart> start, cmd::ClientConfig cfg) {
  if (start->previousDone && !start->previousDone->IsClosed()) {
    // Wakes on whichever comes first, the end of the previous task or the cancelling of this
    // start. In both cases the previous task has ended before this one goes on, so two tasks never
    // start Instances side by side.
    base::Select sel;
    sel.Add(*start->previousDone);
    sel.Add(*start->ctx);
    sel.Wait();
    // Cancelled while waiting: still let the previous task leave the pool before ending.
    if (!start->previousDone->IsClosed() && start->ctx->IsDone()) start->previousDone->Wait();
  }
  base::Error err;
  if (!start->ctx->IsDone()) err = startMultiPathCore(*start, cfg);
  if (err) {
    const CoreTaskDeps deps = CurrentDeps();
    LOG_ERROR("[MpCore] StartMultiPathCore err: %v", err);
    Report(deps, base::Sprintf("Failed to start multipath core: Token:%s %s",
                               utils::Mask(cfg.Token), err.Text()));
    // Only the current generation's core is ours to stop.
    StopCore(start->generation);
  }
  // The order matters: a failed core is marked stopped before its requester hears of it, so a new
  // request made on that answer is not refused as already running. The latch closes last and on
  // every path, since the next start would otherwise wait forever.
  if (start->outcome) start->outcome->Offer(err);
  start->done->Close();
}

void StopMultiPathCore() { StopCore(std::nullopt); }

namespace {

// Stops the running core. Given a generation, it acts only while that one is current and running,
// so a failed task cannot stop a core that a later start has claimed; without one it stops
// whichever is running.
void StopCore(std::optional<uint64_t> onlyGeneration) {
  const CoreTaskDeps deps = CurrentDeps();
  CoreState& s = State();
  std::unique_ptr<socks5::Server> socks;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (onlyGeneration && (*onlyGeneration != s.generation || !s.running)) return;
    if (!s.running) {
      LOG_INFO("[MpCore] MpCore not ready yet");
      return;
    }
    s.running = false;
    // A task still starting belongs to the generation that ends here.
    ++s.generation;
    // Taken out under the lock and destroyed after it, so a slow shutdown does not block IsRunning
    // or Socks5ListenAddr.
    socks = std::move(s.socks);
  }
  // The listener goes before the Instance, because its handler passes connections to that
  // Instance.
  socks.reset();
  if (std::shared_ptr<core::Instance> inst = CurrentInstance()) {
    LOG_INFO("[MpCore] Stop quic instance");
    if (base::Error e = deps.stopInstance(inst)) LOG_ERROR("[MpCore] Stop quic instance err: %v", e);
  }
}

}  // namespace

}  // namespace corvane::accstart
