/*
 * Brings the acceleration core up and down on request, from one thread that waits on a signal, a
 * stop and a start channel. The queues, the launch configuration and the default report are
 * published first, before a hook or a request can run. Each accepted start runs on a detached
 * thread, so the loop can still take a stop or a signal while a start is slow. The loop keeps the
 * context of the latest accepted start, and that is what the stop sequence cancels.
 */
#include "mpcore/service/service_loop.h"

#include <pthread.h>

#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "mpcore/accstart/core_slots.h"
#include "mpcore/accstart/core_task.h"
#include "mpcore/speedtest/default_listen_udp.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_config_json.h"
#include "mpcore/speedtest/mp_metric_service.h"
#include "mpcore/service/send_message.h"

namespace corvane::service {
namespace {

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and "a;" gives "a" and "". An empty string
// would give one empty piece; the caller tests for that case first.
std::vector<std::string> SplitProbeAddrs(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(';', pos);
    if (at == std::string::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

// A task that may live as long as the process (a listener that blocks, a core start the end
// of the process cuts short): detached, so neither the loop nor a static destructor waits.
void Detach(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    // Linux allows 15 characters and a terminator for a thread name and refuses a longer one
    // outright, so the name is cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  }).detach();
}

void SetUpMetricService(const cmd::ClientConfig& cfg, const ServiceOptions& opts) {
  if (opts.hooks.initAccNotify) opts.hooks.initAccNotify(cfg.DumpMetric);
  static const std::pair<const char*, int> kKeys[] = {
      {"direct", 100}, {"bonding", 1}, {"redundant", 2}, {"fastSwitching", 3}};
  for (const auto& [name, mode] : kKeys) {
    auto it = cfg.MetricConfig.find(name);
    // A mode whose key is absent, or whose value does not parse, is skipped on its own; the
    // remaining modes are still applied.
    if (it == cfg.MetricConfig.end()) continue;
    speedtest::MetricUserConfig uc;
    if (base::Error e = speedtest::ParseMetricUserConfig(it->second, uc)) continue;
    (void)speedtest::SetMetricConfig(mode, cfg.EnableAdvancedMetric, uc);
  }
  std::shared_ptr<speedtest::MetricServer> m;
  const std::string mode = DefaultAccMode(cfg.SchMode);
  if (opts.newMetricService) {
    m = opts.newMetricService(mode, cfg.DataKey);
  } else {
    m = speedtest::NewMpMetricService(
        speedtest::DefaultListenUDP,
        [](const std::string& t, const std::string& e, const std::string& msg) {
          return SendMessage(t, e, msg);
        },
        mode, cfg.DataKey);
  }
  accstart::SetCurrentMetricServer(m);
  // The factory may return null. The slot has then been given null and there is nothing to start.
  if (!m) return;
  m->Start();
  if (!cfg.ProbeAddrs.empty()) {
    LOG_INFO("[MpCore] Auto add probeAddrs: %v", cfg.ProbeAddrs);
    m->SetProbeAddrs(SplitProbeAddrs(cfg.ProbeAddrs));
  }
}

// `current` is null until a start has been accepted, so an earlier stop skips the cancel. The
// context is cancelled before the metric service and the core are stopped, which tells a start
// still in progress to give up.
void StopSequence(base::ContextPtr& current) {
  if (current) current->Cancel();
  if (auto m = accstart::CurrentMetricServer()) m->Stop();
  accstart::StopMultiPathCore();
}

}  // namespace

std::string DefaultAccMode(int64_t schMode) {
  if (schMode == 6) return "FastSwitching";
  if (schMode == 255) return "Redundant";
  return "Bonding";
}

void StartMultipathService(bool cliSock, const cmd::ClientConfig& cfg, ServiceOptions opts) {
  auto queues = std::make_shared<accstart::ServiceQueues>();
  accstart::SetCurrentServiceQueues(queues);
  accstart::SetLaunchConfig(std::make_shared<const cmd::ClientConfig>(cfg));
  accstart::SetCoreTaskDefaultReport(
      [](const std::string& t, const std::string& e, const std::string& m) {
        return SendMessage(t, e, m);
      });
  std::shared_ptr<SignalRelay> relay = opts.signals;
  // A private relay that nobody else posts to: the select below needs no null case, and its signal
  // channel stays silent.
  if (!relay) relay = std::make_shared<SignalRelay>();

  const ServiceHooks& h = opts.hooks;
  if (cfg.EnablePprof && h.startPProf) {
    const int port = static_cast<int>(cfg.PprofBasePort + 1);
    // The hook is copied into the thread, which may outlive this call and its options.
    Detach("pprof", [f = h.startPProf, port] { f(port); });
  }
  if (cliSock && h.startCliSock) {
    // One above the configured base: 8188 gives 8189. The gRPC port below is derived the same way.
    const int port = static_cast<int>(cfg.CLIBaseListenPort + 1);
    Detach("clisock", [f = h.startCliSock, port] { f(true, "127.0.0.1", port); });
  }
  // A period of 0 or less means no sample intake: the sample ticker needs a positive one.
  if (cfg.ReportSessionInterval > 0 && h.setupMetrics) h.setupMetrics(cfg.ReportSessionInterval);
  if (h.startGrpc) h.startGrpc(base::Sprintf("127.0.0.1:%d", cfg.MultiModeServicePort + 1));
  if (cfg.EnableMetric || cfg.EnableAdvancedMetric) SetUpMetricService(cfg, opts);
  if (cfg.EnableAcc) {
    // The launch start is an ordinary request without an outcome, served by the loop below.
    // Sending from another thread means a Send that blocks cannot hold up the loop that has to
    // receive it.
    Detach("autoacc", [queues] {
      LOG_INFO("[MpCore] Auto startAcc");
      queues->start.Send(accstart::StartRequest{});
    });
  }

  base::ContextPtr current;
  base::Select sel;
  const int kSignal = sel.Add(relay->signals);
  const int kStop = sel.Add(queues->stop);
  const int kStart = sel.Add(queues->start);
  for (;;) {
    const int i = sel.Wait();
    if (i == kSignal) {
      // Wait only names a ready channel; the value is taken here, and if there is none the loop
      // goes back to waiting.
      if (!relay->signals.TryRecv()) continue;
      StopSequence(current);
      if (h.stopGrpc) h.stopGrpc();
      relay->stopped.Close();
      break;
    }
    if (i == kStop) {
      if (!queues->stop.TryRecv()) continue;
      LOG_INFO("[MpCore] Received stopMpAcc, isRunning: %v", accstart::IsRunning());
      StopSequence(current);
      // A stop ends the core but not the loop, so a later start request is still served.
      continue;
    }
    if (i == kStart) {
      auto req = queues->start.TryRecv();
      if (!req) continue;
      LOG_INFO("[MpCore] Received startMpAcc, isRunning: %v", accstart::IsRunning());
      std::shared_ptr<accstart::CoreStart> start = accstart::BeginCoreStart(req->outcome);
      // Without a start record no task is launched, and `current` keeps the earlier start's
      // context for the next stop to cancel.
      if (!start) continue;
      current = start->ctx;
      // The task's end is its start record's done latch, which the next start waits for.
      Detach("coretask", [start, copy = cfg]() mutable {
        accstart::StartMultiPathCore(start, std::move(copy));
      });
    }
  }
}

}  // namespace corvane::service
