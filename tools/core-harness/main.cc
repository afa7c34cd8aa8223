// core-harness: starts the client core from flags and serves its SOCKS5 listener until SIGINT
// or SIGTERM. A test and benchmark tool for the core's end-to-end runs.
//
//   core-harness --gateway HOST:PORT[,HOST:PORT...] [--token T] [--auth-mode 0|1|2]
//                [--key-id K --cipher-text C --signature S] [--ifaces NAME[:PRIO],...]
//                [--mode global|bonding|fastswitching|redundant] [--direct CIDR]...
//                [--socks5 IP:PORT] [--server-name NAME] [--ca FILE] [--n N] [--max-retry N]
//                [--t2acc] [--udp-datagram] [--cc NAME] [--heartbeat DUR] [--log-level LEVEL]
//                [--show-config]
//
// Prints "core-harness: started" once the core runs ("core-harness: start failed: <error>" and
// exit status 1 when it does not), then "listening <addr>" for the SOCKS5 listener.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/flag_set.h"
#include "base/format.h"
#include "base/latch.h"
#include "base/log.h"
#include "base/logger.h"
#include "base/os/file.h"
#include "mpcore/accstart/core_task.h"
#include "mpcore/cmd/version.h"
#include "mpcore/instance.h"
#include "mpcore/rule/rule_tables.h"
#include "mpcore/socks5/server.h"
#include "mpcore/socks5_handler.h"
#include "quic/config.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/internal/crypto/x509_util.h"

namespace {

int Usage(const base::FlagSet& flags, const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "core-harness: %s\n", why.c_str());
  std::fprintf(stderr, "%s", flags.Usage().c_str());
  return 2;
}

bool ParseLevel(const std::string& s, base::LogLevel& out) {
  static const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i < 7; ++i) {
    if (s == names[i]) {
      out = static_cast<base::LogLevel>(i);
      return true;
    }
  }
  if (auto l = base::ParseLogLevelOption(s)) {
    out = *l;
    return true;
  }
  return false;
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    if (comma > pos) out.push_back(s.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// The close hook: a session closed by the controller ends the process, its line flushed first.
// _exit (through the fatal level): other tasks still run and the pool lock is held here.
void CloseHook(base::Error err) {
  if (err && err.Text().find("close session by controller") != std::string::npos) {
    base::ProcessLogger().WaitIdle();
    std::fflush(stdout);
    LOG_FATAL("%v", err);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string gateways, token, keyID, cipherText, signature, ifaces,
      mode = "global", socks5Addr, serverName, ca, cc, levelText = "info";
  std::vector<std::string> directs;
  int authMode = 0, sessionNum = 1, maxRetry = 3;
  bool t2acc = false, udpDatagram = false, showConfig = false;
  base::Duration heartbeat;
  base::FlagSet flags("core-harness");
  flags.String("gateway", &gateways, "", "gateway addresses, HOST:PORT[,HOST:PORT...]");
  flags.String("token", &token, "", "session token (authentication mode 0)");
  flags.IntRange("auth-mode", &authMode, 0, 0, 2,
                 "authentication: 0 token, 2 private credentials, 1 none");
  flags.String("key-id", &keyID, "", "private credential key ID (mode 2)");
  flags.String("cipher-text", &cipherText, "", "private credential cipher text (mode 2)");
  flags.String("signature", &signature, "", "private credential signature (mode 2)");
  flags.String("ifaces", &ifaces, "", "aggregated interfaces, NAME[:PRIORITY],...");
  flags.String("mode", &mode, "global",
               "speed mode of every flow: global, bonding, fastswitching or redundant");
  flags.Func("direct", "a destination prefix sent directly (repeatable)", [&](std::string_view v) {
    directs.emplace_back(v);
    return std::string();
  });
  flags.String("socks5", &socks5Addr, "", "SOCKS5 listen address, IP:PORT");
  flags.String("server-name", &serverName, "", "name the gateway's certificate must carry");
  flags.String("ca", &ca, "", "PEM file of the roots the gateway's chain must lead to");
  flags.IntRange("n", &sessionNum, 1, 1, 1024, "sessions per speed mode");
  flags.IntRange("max-retry", &maxRetry, 3, 0, 1 << 20, "start attempts, 0 without limit");
  flags.Bool("t2acc", &t2acc, false, "accelerate only what the T2 lists admit");
  flags.Bool("udp-datagram", &udpDatagram, false, "UDP associations on datagram flows");
  flags.String("cc", &cc, "", "congestion control: \"\", bbr, none, olia, cubic or bbr-normal");
  flags.Duration("heartbeat", &heartbeat, base::Duration(), "heartbeat period (0: 10s)");
  flags.String("log-level", &levelText, "info",
               "log level: panic, fatal, error, warning, info, debug or trace");
  flags.Bool("show-config", &showConfig, false, "print the status record once started, and exit");
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      std::fprintf(stderr, "%s", flags.Usage().c_str());
      return 0;
    case base::FlagSet::Outcome::kError:
      return Usage(flags, flags.ErrorText());
  }
  if (!flags.Args().empty()) return Usage(flags, "unexpected argument " + flags.Args().front());
  base::LogLevel level = base::LogLevel::kInfo;
  if (!ParseLevel(levelText, level)) return Usage(flags, "unknown log level " + levelText);
  const std::vector<std::string> gws = SplitList(gateways);
  if (gws.empty()) return Usage(flags, "--gateway is required");
  static const std::map<std::string, corvane::rule::NativeRuleAction> kModes = {
      {"global", corvane::rule::NativeRuleAction::kGlobal},
      {"bonding", corvane::rule::NativeRuleAction::kBonding},
      {"fastswitching", corvane::rule::NativeRuleAction::kFastSwitching},
      {"redundant", corvane::rule::NativeRuleAction::kRedundant},
  };
  auto modeIt = kModes.find(mode);
  if (modeIt == kModes.end()) return Usage(flags, "unknown --mode " + mode);
  static const char* kCCs[] = {"", "bbr", "none", "olia", "cubic", "bbr-normal"};
  if (std::find(std::begin(kCCs), std::end(kCCs), cc) == std::end(kCCs)) {
    return Usage(flags, "unknown --cc " + cc);
  }
  // The same configuration the product's core task builds, from the record it fills.
  corvane::cmd::ClientConfig record;
  record.ServiceMode = authMode;
  record.Token = token;
  record.KeyID = keyID;
  record.CipherText = cipherText;
  record.Signature = signature;
  record.Server = gateways;
  record.AggregatedIfNames = ifaces;
  record.SessionNum = sessionNum;
  record.MaxRetryTimes = maxRetry;
  record.T2Acc = t2acc;
  record.EnableDatagram = udpDatagram;
  record.UDPMaxDist = 8;
  record.UDPSendBufferSize = 9000;
  record.UDPTimeOut = 10;
  record.CongestionControl = cc;
  record.GatewayDomain = serverName;
  record.EnableMp = true;
  record.Version = corvane::cmd::VersionText();
  auto attrs = corvane::accstart::parseAggregatedPathAttrs(ifaces);
  if (!attrs.ok()) return Usage(flags, "--ifaces: " + attrs.error().Text());
  // The gateways as given, unresolved: a name the pool cannot dial fails each attempt.
  const corvane::accstart::QuicServerAddrs servers{gws, {}};
  base::ProcessLogger().SetLevel(level);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  corvane::core::Config cfg =
      corvane::accstart::BuildCoreConfig(record, servers, *attrs, nullptr);
  if (!ca.empty()) {
    auto pem = base::os::ReadFile(ca, 1 << 20);
    if (!pem.ok()) {
      std::fprintf(stderr, "core-harness: --ca: %s\n", pem.error().Text().c_str());
      return 2;
    }
    auto ders = quic::crypto::ParseCertificates(*pem);
    if (!ders.ok()) {
      std::fprintf(stderr, "core-harness: --ca %s: %s\n", ca.c_str(), ders.error().Text().c_str());
      return 2;
    }
    auto tls = std::make_shared<quic::crypto::TLSConfig>(*cfg.TransportConfig.TlsConfig);
    tls->RootCAs = *ders;
    cfg.TransportConfig.TlsConfig = tls;
  }

  // The user rules: the direct prefixes first, then the catch-all of the speed mode.
  std::vector<corvane::rule::NativeRule> rules;
  uint32_t prio = 1;
  for (const std::string& cidr : directs) {
    corvane::rule::NativeRule r;
    r.Key.Priority = prio++;
    r.Key.DstIPCIDR = cidr;
    r.Action = corvane::rule::NativeRuleAction::kDirect;
    rules.push_back(r);
  }
  if (modeIt->second != corvane::rule::NativeRuleAction::kGlobal) {
    corvane::rule::NativeRule r;
    r.Key.Priority = 1000000;
    r.Action = modeIt->second;
    rules.push_back(r);
  }
  if (!rules.empty()) {
    auto added = corvane::rule::ProcessRuleTables().AddRules(rules);
    if (!added.ok) {
      std::fprintf(stderr, "core-harness: rules: %s\n", added.err.Text().c_str());
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // A signal during a long start (unlimited attempts) ends the process at once; afterwards it
  // stops the core first. The waiting thread is never joined and may wake while main returns
  // (a signal just after a failed start): what it touches is shared, not main's.
  struct SignalState {
    std::atomic<bool> started{false};
    base::Latch stopRequested;
    std::atomic<int> stopSignal{0};
  };
  auto sigState = std::make_shared<SignalState>();
  std::thread([sigState, set] {
    int sig = 0;
    sigwait(&set, &sig);
    sigState->stopSignal.store(sig);
    if (!sigState->started.load()) {
      std::fflush(stdout);
      _exit(1);
    }
    sigState->stopRequested.Close();
  }).detach();

  corvane::core::InstanceOptions opt;
  if (heartbeat.Nanos() > 0) opt.heartbeatPeriod = heartbeat;
  auto inst = corvane::core::StartInstance(std::move(cfg), CloseHook, opt);
  if (!inst.ok()) {
    std::printf("core-harness: start failed: %s\n", inst.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::shared_ptr<corvane::core::Instance> instance = *inst;
  sigState->started.store(true);
  std::printf("core-harness: started\n");
  std::fflush(stdout);
  if (showConfig) {
    std::printf("%s\n", instance->ShowConfig().c_str());
    std::fflush(stdout);
    (void)instance->Stop();
    return 0;
  }

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<corvane::socks5::Server> server;
  if (!socks5Addr.empty()) {
    auto handler = std::make_shared<corvane::core::Socks5Handler>(ctx, instance);
    auto s = corvane::socks5::Server::New(ctx, socks5Addr, std::nullopt, handler);
    if (!s.ok()) {
      std::printf("core-harness: listen %s: %s\n", socks5Addr.c_str(), s.error().Text().c_str());
      std::fflush(stdout);
      (void)instance->Stop();
      return 1;
    }
    server = std::move(*s);
    std::printf("listening %s\n", server->Addr().String().c_str());
    std::fflush(stdout);
  }
  sigState->stopRequested.Wait();
  LOG_INFO("core-harness: stop due to signal %d", sigState->stopSignal.load());
  ctx->Cancel();
  server.reset();
  (void)instance->Stop();
  std::fflush(stdout);
  // Relayed connections may still be draining on their own tasks.
  _exit(0);
}
