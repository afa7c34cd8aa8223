#include "mpcore/cmd/win-client/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/flag_set.h"
#include "base/log.h"
#include "base/logger.h"
#include "mpcore/cmd/config_files.h"
#include "mpcore/cmd/version.h"
#include "mpcore/accnotify/acc_notifier.h"
#include "mpcore/cmd/clisock/cli_sock.h"
#include "mpcore/localgrpc/local_grpc.h"
#include "mpcore/service/core_start.h"
#include "mpcore/utils/https_post.h"
#include "mpcore/utils/pprof_server.h"

namespace corvane::cmd {

ParsedCommandLine ParseCommandLine(const std::string& program, std::span<const std::string> args,
                                   bool profiling) {
  ParsedCommandLine out;
  base::FlagSet fs(program);
  DefineClientFlags(fs, out.config, out.entry, profiling);
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      out.stderrText = fs.Usage();
      out.exitCode = 0;
      break;
    case base::FlagSet::Outcome::kError:
      out.stderrText = fs.ErrorText() + "\n" + fs.Usage();
      out.exitCode = 2;
      break;
  }
  return out;
}

namespace {

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// The side listeners the service loop opens: the profiling listener, the command socket, the
// control API with its sample intake, and the notifier.
service::ServiceHooks SideListenerHooks() {
  service::ServiceHooks hooks;
  hooks.startPProf = [](int port) { utils::StartPProf(port); };
  hooks.startCliSock = [](bool dispatcher, const std::string& host, int port) {
    clisock::StartCliSock(dispatcher, host, port);
  };
  hooks.setupMetrics = [](int64_t interval) { localgrpc::SetupMetrics(interval); };
  hooks.startGrpc = [](const std::string& addr) { localgrpc::StartMpCoreGrpcService(addr); };
  hooks.stopGrpc = [] { localgrpc::StopMpCoreGrpcService(); };
  hooks.initAccNotify = [](bool dump) { accnotify::InitAccNotifyService(dump); };
  return hooks;
}

}  // namespace

int RunEntry(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and only the signal thread
  // below takes them. A write to a closed peer must be an error, not the end of the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  utils::InitHttps();
  const char* prof = std::getenv("PROFILING");
  const bool profiling = prof != nullptr && *prof != '\0';
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine cl = ParseCommandLine(argc > 0 ? argv[0] : "corvane", args, profiling);
  if (cl.exitCode >= 0) {
    base::WriteAllFd(2, cl.stderrText);
    return cl.exitCode;
  }
  ClientConfig& cfg = cl.config;
  base::initLogOutput(cfg.DisableLogFile);
  if (!cl.entry.ExtConfigPath.empty()) cfg.ExtendedConfig = ReadExtendedConfig(cl.entry.ExtConfigPath);
  if (!cl.entry.MetricConfigPath.empty()) {
    cfg.MetricConfig = ReadMetricConfig(cl.entry.MetricConfigPath);
  }
  const std::string version = VersionText();
  if (cl.entry.PrintVersion) {
    base::WriteAllFd(1, base::Sprintf("Version - %s\n", version));
    base::ProcessLogger().WaitIdle();
    return 0;
  }
  cfg.Version = version;
  cfg.IsAssignServer = !cfg.Server.empty();

  auto relay = std::make_shared<service::SignalRelay>();
  auto entrySignal = std::make_shared<base::Chan<std::string>>(1);
  std::thread([stopSignals, relay, entrySignal] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0) {
      const std::string name = SignalName(sig);
      entrySignal->TrySend(name);
      relay->signals.TrySend(name);
    }
  }).detach();

  service::ServiceOptions opts;
  opts.hooks = SideListenerHooks();
  opts.signals = relay;
  if (base::Error e = service::StartCore(cfg, cl.entry.EnhancedMode, true, std::move(opts))) {
    LOG_FATAL("[MainProcess] Start core failed: %v", e);
  }
  LOG_INFO("[MainProcess] Waiting for exit...");
  std::optional<std::string> sig = entrySignal->Recv();
  // The stop sequence runs first, so the process's last two lines are these.
  relay->stopped.Wait();
  LOG_INFO("[MainProcess] Stop due to %s", sig.value_or("signal"));
  LOG_WARN("[MainProcess] Exit");
  base::ProcessLogger().WaitIdle();
  std::fflush(stdout);
  // Flows still relaying must not be torn down under static destructors.
  _exit(0);
}

}  // namespace corvane::cmd
