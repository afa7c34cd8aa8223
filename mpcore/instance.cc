/*
 * Creates, starts, stops and describes an Instance. StartInstance prepares the configuration and
 * the process-wide report hook, then calls Start, which repeats attempts until one succeeds,
 * authentication is refused or the retry limit is reached. Each attempt resets the pool and then
 * connects and initialises the control channel, which reaches back into the Instance through
 * hooks. The running flag changes only under the instance lock, and the dumps stay empty until it
 * is set. Report texts from the instance and from the QUIC library leave through one shared task
 * pool.
 */
#include "mpcore/instance.h"

#include <map>

#include "base/format.h"
#include "base/latch.h"
#include "base/log.h"
#include "mpcore/cmd/build_info.h"
#include "mpcore/control_channel.h"
#include "mpcore/instance_status.h"
#include "mpcore/plugin/proxies.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/t2acc_rules.h"
#include "mpcore/tunnel/task_pool.h"
#include "mpcore/utils/mask.h"

namespace corvane::core {

namespace {

// Written only by StartInstance, while no other instance runs; read by report tasks.
std::mutex g_reportMu;
// An instance started without a callback leaves the one stored earlier in place.
SendMessageFunc g_report;

// Returns a copy, so the callback itself runs without this lock held.
SendMessageFunc StoredCoreReport() {
  std::lock_guard<std::mutex> l(g_reportMu);
  return g_report;
}

// Report callbacks may block for the sender's whole request time: each runs on a task of its
// own so that no path, flow or start waits for one. Never destroyed: reports may still be
// running when the process ends.
tunnel::TaskPool& ReportTasks() {
  static auto* pool = new tunnel::TaskPool("core-report", 4);
  return *pool;
}

// The callback and text are moved into the task, so nothing in it depends on the caller's
// lifetime. An empty callback is skipped, and the callback's own error is ignored. If the pool
// refuses the task, the text is lost with a warning and the caller is not told.
void PostCoreReport(SendMessageFunc fn, std::string text) {
  if (!fn) return;
  base::Error e =
      ReportTasks().Go([fn = std::move(fn), text = std::move(text)] { (void)fn("", "", text); });
  if (e) LOG_WARN("report dropped: %v", e);
}

// The QUIC settings as "QuicConfig:%+v" prints them: the fields the core's start-up fills.
struct QuicConfigView {
  // Not owned: the configuration must outlive the formatting call.
  const quic::Config* c;
};
// The fields are printed in the order of these calls.
template <class V>
void GoFields(V& v, const QuicConfigView& q) {
  const quic::Config& c = *q.c;
  v.Field("ClientVersion", c.ClientVersion);
  v.Field("HandshakeTimeout", c.HandshakeTimeout);
  v.Field("IdleTimeout", c.IdleTimeout);
  v.Field("KeepAlive", c.KeepAlive);
  v.Field("CreatePaths", c.CreatePaths);
  v.Field("SchMode", c.SchMode);
  // Copying into a std::map sorts the interfaces by name, so the text does not depend on the order
  // of the source. Only each priority is shown.
  std::map<std::string, int> ifaces;
  for (const auto& [name, attrs] : c.AggregatedIfaces) ifaces[name] = attrs.Priority;
  v.Field("AggregatedIfaces", ifaces);
  v.Field("DisableEncryption", c.DisableEncryption);
  v.Field("CheckLatestRTT", c.CheckLatestRTT);
  v.Field("CheckPathConfig", c.CheckPathConfig);
  v.Field("CongestionControl", c.CongestionControl);
  v.Field("DisableConnectionFlowControl", c.DisableConnectionFlowControl);
  v.Field("DisablePacing", c.DisablePacing);
  v.Field("EnableEnhancedDatagram", c.EnableEnhancedDatagram);
  v.Field("EnableSinglePathSmoothing", c.EnableSinglePathSmoothing);
  v.Field("DelayFactor", c.DelayFactor);
  v.Field("JitterDelay", c.JitterDelay);
  v.Field("PathIdleTimeout", c.PathIdleTimeout);
  v.Field("IgnorePotentiallyFailed", c.IgnorePotentiallyFailed);
  v.Field("MaxDelayUntilFailed", c.MaxDelayUntilFailed);
  v.Field("MinDelayUntilLost", c.MinDelayUntilLost);
  v.Field("TimeReorderingFraction", c.TimeReorderingFraction);
  v.Field("FastSwitchingConfig", c.FastSwitchingConfig);
  v.Field("RemoteAddrsWeight", c.RemoteAddrsWeight);
  v.Field("EnableMultipathHandshake", c.EnableMultipathHandshake);
  v.Field("EnableFullmeshPath", c.EnableFullmeshPath);
}

// False when there is no error; otherwise a plain, case-sensitive search of the error's text.
bool InstanceErrorContains(const base::Error& e, std::string_view what) {
  return e && e.Text().find(what) != std::string::npos;
}

}  // namespace

std::string ConfigText(const Config& c) {
  // Addresses only: the nested records hold the credentials.
  return base::Sprintf(
      "{Mode:%d PaaSConfig:%p PradexConfig:%p ProxyConfig:%p TransportConfig:%p ReportVarnel:%t}",
      c.Mode, static_cast<const void*>(&c.PaaSConfig), static_cast<const void*>(&c.PradexConfig),
      static_cast<const void*>(&c.ProxyConfig), static_cast<const void*>(&c.TransportConfig),
      static_cast<bool>(c.ReportVarnel));
}

// The pool, clock and rules are kept as references, so objects passed in the options must outlive
// the instance. The work here is wiring only: nothing is dialled until Start.
Instance::Instance(Config config, CloseHook closeHook, InstanceOptions opt)
    : config_(std::move(config)),
      closeHook_(std::move(closeHook)),
      pool_(opt.pool ? *opt.pool : transport::ProcessPool()),
      clock_(opt.clock ? *opt.clock : base::SystemClock()),
      rules_(opt.rules ? *opt.rules : rule::ProcessRuleTables()),
      retryPause_(opt.retryPause),
      ctx_(base::Context::Background()),
      switches_(std::make_shared<DirectSwitches>()),
      sessionChan_(std::make_shared<base::Chan<std::shared_ptr<transport::Session>>>(100)),
      t2_(std::make_unique<T2AccRules>()) {
  const ProxyConfig& pc = config_.ProxyConfig;
  // A missing record counts as the switch being off.
  switches_->tcp.store(pc.TcpConfig && pc.TcpConfig->Direct);
  switches_->udp.store(pc.UdpConfig && pc.UdpConfig->Direct);

  ControlSettings s;
  s.Mode = config_.Mode;
  s.Token = config_.PaaSConfig.Token;
  s.KeyID = config_.PradexConfig.KeyID;
  s.CipherText = config_.PradexConfig.CipherText;
  s.Signature = config_.PradexConfig.Signature;
  s.T2Acc = pc.T2Acc;
  s.T2Out = pc.T2Out;
  s.T2APP = pc.T2APP;
  s.AuthCode = pc.AuthCode;
  s.PPv2 = pc.PPv2;
  s.TOA = pc.TOA;
  s.RealAddr = pc.RealAddr;
  s.MaxReconnectTimeout = pc.MaxReconnectTimeout;
  if (opt.heartbeatPeriod) s.HeartbeatPeriod = *opt.heartbeatPeriod;
  ControlHooks h;
  // IsRunning takes the instance lock, which is not recursive, so the channel must not call this
  // hook while it holds that lock.
  h.isRunning = [this] { return IsRunning(); };
  h.dialGlobalStream = [this] {
    return pool_.Dial(config_.TransportConfig, rule::SpeedMode::kGlobal, transport::kStreamConn,
                      config_.TransportConfig.EnablePriority);
  };
  h.openConn = [](transport::Session& s) { return transport::OpenConn(s); };
  // The hooks capture a plain this. That holds because the instance owns the channel and the
  // destructor ends it before the other members go.
  h.closeHook = [this](base::Error e) {
    if (closeHook_) closeHook_(std::move(e));
  };
  // The channel is given the instance lock itself and not one of its own.
  control_ = std::make_unique<ControlChannel>(std::move(s), std::move(h), mu_, clock_);
  // Start registers this same channel with the pool, so the pool and the control channel share one
  // queue of sessions.
  control_->SetSessionChan(sessionChan_);
}

// Stop does nothing if the instance never came up, so this path also serves an instance whose
// start failed.
Instance::~Instance() {
  (void)Stop();
  // The channel's tasks read the running flag through the instance lock: end them first.
  control_.reset();
  t2_.reset();
}

base::Result<std::shared_ptr<Instance>> StartInstance(Config config, CloseHook closeHook,
                                                      InstanceOptions opt) {
  // Must come first: the configuration is moved into the instance next and is only read from there
  // on.
  if (base::Error e = transport::FillDefaults(config.TransportConfig)) return e;
  auto inst = std::make_shared<Instance>(std::move(config), std::move(closeHook), opt);
  const Config& c = inst->config_;
  LOG_DEBUG("instance config: %s", ConfigText(c));
  if (c.ReportVarnel) {
    std::lock_guard<std::mutex> l(g_reportMu);
    g_report = c.ReportVarnel;
  }
  // Registered before Start, so QUIC lines from the very first attempt reach the callback. Without
  // a stored callback, PostCoreReport simply drops them.
  quic::RegisterReportVarnelHandler(std::make_shared<ReportVarnelHandler>());
  const ProxyConfig& pc = c.ProxyConfig;
  T2Lists lists;
  lists.T2AccDomainBlacklist = pc.T2AccDomainBlacklist;
  lists.T2AccDomainSuffixBlacklist = pc.T2AccDomainSuffixBlacklist;
  lists.T2AccDomainWhitelist = pc.T2AccDomainWhitelist;
  lists.T2AccDomainSuffixWhitelist = pc.T2AccDomainSuffixWhitelist;
  lists.T2AccIPPrefixBlacklist = pc.T2AccIPPrefixBlacklist;
  lists.T2AccIPPrefixWhitelist = pc.T2AccIPPrefixWhitelist;
  // The matchers must be ready before Start, because a successful start with T2Acc uses them for
  // DNS sniffing.
  if (base::Error e = inst->t2_->Init(lists)) return e;
  if (base::Error e = inst->Start()) return e;
  return inst;
}

// The caller holds the instance lock. Stopping the pool first keeps an attempt from building on
// sessions left by the one before it.
base::Error Instance::AttemptLocked() {
  pool_.Stop(config_.TransportConfig);
  if (base::Error e = control_->Connect()) return e;
  return control_->Init();
}

base::Error Instance::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (running_.load()) return base::Error::New("instance already started");
  ShowDependsVersion();
  const ProxyConfig& pc = config_.ProxyConfig;
  // Without a UDP record, the packet connection settings stay as they were.
  if (pc.UdpConfig) {
    proxy::SetPacketConnConfig(proxy::UdpBatchConfig{
        pc.UdpConfig->MaxDist, pc.UdpConfig->MaxSndBuffer, pc.UdpConfig->Timeout});
  }
  // The handler and the session channel are registered before the first attempt, so the sessions
  // it makes are covered too.
  pool_.RegisterErrorHandler([this](base::Error e) {
    if (closeHook_) closeHook_(std::move(e));
  });
  pool_.RegisterSessionChan(sessionChan_);
  plugin::Init(plugin::New(pc.QuindleGW, pc.QuindleToken));

  const int maxRetry = config_.TransportConfig.MaxRetryTimes;
  base::Error last;
  // A limit of 0 means no limit; a limit of 3 runs attempts 0, 1 and 2.
  for (int attempt = 0; maxRetry == 0 || attempt < maxRetry; ++attempt) {
    const base::Time t0 = clock_.Now();
    last = AttemptLocked();
    if (!last) {
      if (pc.T2Acc) t2_->StartDNSSniff();
      // Set only after the control channel is initialised, so an instance still retrying does not
      // count as running.
      running_.store(true);
      return {};
    }
    control_->CloseClient();
    // Trying again with the same credentials would not help, so this error ends the loop even when
    // retries are unlimited.
    if (InstanceErrorContains(last, "auth failed")) break;
    // No pause follows the final attempt: with a limit of 3, attempt 2 gives 3 < 3, which is
    // false.
    const bool another = maxRetry == 0 || attempt + 1 < maxRetry;
    // An attempt that fails at once would otherwise spin here with the lock held.
    if (another && clock_.Now() - t0 < retryPause_) {
      // Nothing ever releases this latch, so the wait is a sleep on the instance's own clock. It
      // is counted from now: with a pause of 1 s, an attempt that failed after 0.2 s is followed
      // by the next one at 1.2 s.
      base::Latch never;
      never.WaitUntil(clock_.Now() + retryPause_, clock_);
    }
  }
  // Reached when the attempts are used up or authentication was refused. The pool is stopped again
  // so that the last attempt leaves no sessions behind.
  pool_.Stop(config_.TransportConfig);
  return last;
}

// A repeated call returns no error and changes nothing, so the session channel is not closed
// twice. The pool is stopped while the flag is still set, but callers that take the lock see only
// the finished state.
base::Error Instance::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (!running_.load()) return {};
  pool_.Stop(config_.TransportConfig);
  running_.store(false);
  sessionChan_->Close();
  if (control_) control_->CloseClient();
  return {};
}

// Waits for the lock, so a call made during Start gets its answer only after the last attempt.
bool Instance::IsRunning() {
  std::lock_guard<std::mutex> l(mu_);
  return running_.load();
}

std::string Instance::GetConfig() const {
  const transport::Config& tc = config_.TransportConfig;
  // Stands in when no QUIC configuration is set, so default values are printed. It has to live
  // until the text is built, since the view only points to it.
  quic::Config empty;
  const quic::Config& q = tc.QuicConfig ? *tc.QuicConfig : empty;
  return "{" + base::Sprintf("SessionNum:%d ", tc.SessionNum) +
         base::Sprintf("Server:%v ", tc.MultipathServer) +
         base::Sprintf("QuicConfig:%+v", QuicConfigView{&q}) + "}";
}

// Reads the atomic flag without the lock, so it can answer while Start is still retrying. A
// connection ID that cannot be had is shown as 0.
std::string Instance::ShowConfig() {
  const transport::Config& tc = config_.TransportConfig;
  auto cid = pool_.GetConnectionID(tc);
  return StatusText(running_.load(), tc.MultipathServer, tc.QuicConfig.get(), cid.ok() ? *cid : 0);
}

// The instance lock is held across the pool call, so Stop cannot run in between. An instance that
// is not running gives an empty text, not an error.
std::string Instance::Dump(std::string_view kind, std::string_view cidFilter) {
  std::lock_guard<std::mutex> l(mu_);
  if (!running_.load()) return "";
  return pool_.Dump(config_.TransportConfig, kind, cidFilter);
}

std::string Instance::DumpRules() {
  std::lock_guard<std::mutex> l(mu_);
  if (!running_.load()) return "";
  return rules_.DumpRules();
}

base::Result<uint64_t> Instance::GetConnectionID() {
  return pool_.GetConnectionID(config_.TransportConfig);
}

int Instance::GetEnablePathNum() { return pool_.GetEnablePathNum(config_.TransportConfig); }

// Uses this instance's own callback, while lines from the QUIC library go to the stored
// process-wide one.
base::Error Instance::SendVarnelMsg(const std::string& msg) {
  PostCoreReport(config_.ReportVarnel, msg);
  return {};
}

void Instance::ShowDependsVersion() {
  // This project's libraries are built with the program, so they share its revision.
  LOG_INFO("main package version: %s", cmd::kBuildRevision);
  LOG_INFO("quic version: %s", cmd::kBuildRevision);
  LOG_INFO("multipath-core version: %s", cmd::kBuildRevision);
}

base::Error Instance::GetServerStatus() { return control_->GetServerStatus(); }

std::string Instance::MaskedToken() const { return utils::Mask(config_.PaaSConfig.Token); }

// The hook has no instance at hand, so it looks up the stored callback for each line. A report
// already queued keeps the callback it was given.
void ReportVarnelHandler::ReportVarnel(const std::string& text) {
  PostCoreReport(StoredCoreReport(), text);
}

}  // namespace corvane::core
