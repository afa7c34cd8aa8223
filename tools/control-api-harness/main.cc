// control-api-harness: serves the control API on 127.0.0.1 for a test client.
//
//   control-api-harness [--port N] [--interval S] [--dump-metric] [--pre-listen-events N]
//
// Prints "HARNESS {json}" lines on standard output (beside the process log) and reads one JSON
// command per line on standard input:
//   {"op":"loop","start":"answer|hold|ignore|close","error":"text","stop":"take|hold"}
//       how the stand-in service loop treats start and stop requests
//   {"op":"metric","present":bool,"running":bool}   the fake metric service in its slot
//   {"op":"sample","sid":N,"close":bool,"paths":[{"id":1,"nic":"eth0","state":100,...}]}
//       a session sample through the QUIC layer's sample hook; answered once stored
//   {"op":"enable"|"disable","accMode":N,"mandatory":bool,"code":N,"reason":"..",
//    "metricEvents":".."}   a recommendation through the notifier
//   {"op":"metricOutput","rtt":N}, {"op":"status","code":N,"msg":".."}
//   {"op":"nop"}    a barrier: what the service printed before is read before its ack
//   {"op":"queued","start":N}   waits (bounded) until the start queue holds N requests; the
//       ack's "start" is how many it holds
//   {"op":"quit"}   stops the service and exits 0
// Every command is answered with {"event":"ack","op":...} once done.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/logger.h"
#include "base/task.h"
#include "mpcore/accnotify/acc_notifier.h"
#include "mpcore/accstart/core_slots.h"
#include "mpcore/localgrpc/local_grpc.h"
#include "mpcore/speedtest/acc_notify_service.h"
#include "mpcore/speedtest/metric_server.h"
#include "quic/stats_sample.h"

namespace {

using corvane::accstart::StartRequest;
using nlohmann::json;
namespace speedtest = corvane::speedtest;

void Emit(const json& j) {
  std::string line = "HARNESS " + j.dump() + "\n";
  // One write per line, so it never interleaves with the logger's lines.
  base::WriteAllFd(STDOUT_FILENO, line);
}

class FakeMetricServer : public speedtest::MetricServer {
 public:
  std::atomic<bool> running{true};

  void AddAccMode(const std::string&) override {}
  std::string DumpCheckerStats() override { return ""; }
  std::string DumpProbeStats() override { return ""; }
  std::string GetBestProbeAddr() override { return ""; }
  speedtest::ConnManager& GetConnMgr() override { return conns_; }
  std::string GetDefaultAccMode() override { return "Global"; }
  std::map<std::string, speedtest::ReportSummaryStats> GetMetricSummary(
      const std::string& mode) override {
    Emit({{"event", "metric"}, {"call", "GetMetricSummary"}, {"mode", mode}});
    speedtest::ReportSummaryStats s;
    s.Tx = 20;
    s.Rx = 18;
    s.LossRate = 0.1;
    s.MinRTT = 5;
    s.MaxRTT = 50;
    s.AvgRTT = 20;
    s.Srtt = 21;
    s.MdevRTT = 4;
    s.MedianRTT = 19;
    return {{mode + "-eth0", s}};
  }
  std::map<std::string, std::shared_ptr<speedtest::Observer>> GetObserverTable() override {
    return {};
  }
  std::vector<std::string> GetProbeAddrs() override { return {}; }
  std::string GetT2AccProbeAddr() override { return ""; }
  bool IsRunning() override { return running; }
  bool IsStartT2AccProbe() override { return false; }
  void SentMetricAccEvent(const speedtest::MetricAccEvent& e) override {
    // The test checks that the credentials arrive whole; this line is the fake's, not a log.
    Emit({{"event", "metric"},
          {"call", "SentMetricAccEvent"},
          {"mode", e.Mode},
          {"status", e.Status},
          {"networkType", e.NetworkType},
          {"enableSocksProxy", e.EnableSocksProxy},
          {"socksProxyServer", e.SocksProxyServer},
          {"socksUser", e.SocksUser},
          {"socksPass", e.SocksPass}});
  }
  void SentMetricPhyEvent(const speedtest::MetricPhyEvent& e) override {
    Emit({{"event", "metric"},
          {"call", "SentMetricPhyEvent"},
          {"isMaster", e.IsMaster},
          {"ifName", e.IfName},
          {"status", e.Status},
          {"ip", e.Ip},
          {"networkType", e.NetworkType}});
  }
  void SetBestProbeAddr(const std::string&) override {}
  void SetProbeAddrs(const std::vector<std::string>& addrs) override {
    Emit({{"event", "metric"}, {"call", "SetProbeAddrs"}, {"addrs", addrs}});
  }
  void SetT2AccProbeAddr(const std::string& addr) override {
    Emit({{"event", "metric"}, {"call", "SetT2AccProbeAddr"}, {"addr", addr}});
  }
  void Start() override {}
  void StartAccProbe() override {}
  void Stop() override {}
  void UpdateAccMode(const std::string& mode) override {
    Emit({{"event", "metric"}, {"call", "UpdateAccMode"}, {"mode", mode}});
  }

 private:
  speedtest::ConnManager conns_;
};

// The stand-in service loop: takes requests from the real queues as the script says.
struct LoopScript {
  std::mutex mu;
  std::string start = "answer";  // answer | hold | ignore | close
  std::string error;             // the outcome of "answer"; empty: the core runs
  std::string stop = "take";     // take | hold
  std::atomic<bool> quit{false};
  // A change counts once both loops have seen it, so no request is taken under the old one.
  std::atomic<uint64_t> gen{0}, startSeen{0}, stopSeen{0};

  void WaitSeen() {
    const uint64_t g = gen;
    for (int i = 0; i < 1000 && (startSeen < g || stopSeen < g); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

void RunStartLoop(LoopScript& script, corvane::accstart::ServiceQueues& q) {
  base::Clock& clock = base::SystemClock();
  while (!script.quit) {
    std::string mode, error;
    {
      std::lock_guard<std::mutex> l(script.mu);
      mode = script.start;
      error = script.error;
      script.startSeen = script.gen.load();
    }
    if (mode == "hold") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto req = q.start.RecvUntil(clock.Now() + base::Duration::Milliseconds(20), clock);
    if (!req) continue;
    Emit({{"event", "start-request"}, {"answer", mode}});
    if (!req->outcome) continue;
    if (mode == "answer") {
      req->outcome->Offer(error.empty() ? base::Error() : base::Error::New(error));
    } else if (mode == "close") {
      req->outcome->Close();
    }
  }
}

void RunStopLoop(LoopScript& script, corvane::accstart::ServiceQueues& q) {
  base::Clock& clock = base::SystemClock();
  while (!script.quit) {
    std::string mode;
    {
      std::lock_guard<std::mutex> l(script.mu);
      mode = script.stop;
      script.stopSeen = script.gen.load();
    }
    if (mode == "hold") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (q.stop.RecvUntil(clock.Now() + base::Duration::Milliseconds(20), clock)) {
      Emit({{"event", "stop-request"}});
    }
  }
}

quic::Sample SampleFrom(const json& j) {
  quic::Sample s;
  s.SessionID = j.value("sid", uint64_t{0});
  s.CloseFlag = j.value("close", false);
  for (const auto& p : j.value("paths", json::array())) {
    quic::PathSample ps;
    ps.PathID = p.value("id", uint8_t{0});
    ps.Nic = p.value("nic", std::string());
    ps.State = p.value("state", int64_t{0});
    ps.RxPackets = p.value("rxPackets", uint64_t{0});
    ps.TxPackets = p.value("txPackets", uint64_t{0});
    ps.RxBytes = p.value("rxBytes", uint64_t{0});
    ps.TxBytes = p.value("txBytes", uint64_t{0});
    ps.Lost = p.value("lost", 0.0f);
    ps.RTT = p.value("rtt", int64_t{0});
    ps.TotalRxBytes = p.value("totalRxBytes", uint64_t{0});
    ps.TotalTxBytes = p.value("totalTxBytes", uint64_t{0});
    s.PathSamples[ps.PathID] = ps;
  }
  return s;
}

int Usage() {
  std::fprintf(stderr,
               "usage: control-api-harness [--port N] [--interval S] [--dump-metric] "
               "[--pre-listen-events N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, preListen = 0;
  int64_t interval = 3;
  bool dumpMetric = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--port") {
      const char* v = next();
      if (!v) return Usage();
      port = std::atoi(v);
    } else if (a == "--interval") {
      const char* v = next();
      if (!v) return Usage();
      interval = std::atoll(v);
    } else if (a == "--pre-listen-events") {
      const char* v = next();
      if (!v) return Usage();
      preListen = std::atoi(v);
    } else if (a == "--dump-metric") {
      dumpMetric = true;
    } else {
      return Usage();
    }
  }
  base::ProcessLogger().SetLevel(base::LogLevel::kDebug);

  auto queues = std::make_shared<corvane::accstart::ServiceQueues>();
  corvane::accstart::SetCurrentServiceQueues(queues);
  auto metric = std::make_shared<FakeMetricServer>();
  corvane::accstart::SetCurrentMetricServer(metric);
  corvane::accnotify::InitAccNotifyService(dumpMetric);
  for (int i = 0; i < preListen; ++i) {
    speedtest::NotifyEnableAccEvent({1, true, 100 + i, "before listening", ""});
  }

  corvane::localgrpc::SetupMetrics(interval);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  int bound = port;
  if (port != 0) {
    // The process's own path: a failed listen ends it through the fatal level.
    corvane::localgrpc::StartMpCoreGrpcService(addr);
  } else {
    auto r = corvane::localgrpc::ListenMpCoreGrpcService(addr);
    if (!r.ok()) {
      std::fprintf(stderr, "control-api-harness: %s\n", r.error().Text().c_str());
      return 1;
    }
    bound = *r;
  }

  LoopScript script;
  base::Task startLoop("start-loop", [&] { RunStartLoop(script, *queues); });
  base::Task stopLoop("stop-loop", [&] { RunStopLoop(script, *queues); });
  Emit({{"event", "ready"}, {"port", bound}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      Emit({{"event", "error"}, {"text", "bad command"}});
      continue;
    }
    const std::string op = j.value("op", std::string());
    if (op == "quit") break;
    json ack = {{"event", "ack"}, {"op", op}};
    if (op == "nop") {
      // Everything written before this ack is on the pipe before it.
    } else if (op == "queued") {
      // A call is in the queue only once its handler ran, which on a busy machine can be
      // well after the client sent it.
      const size_t want = j.value("start", size_t{0});
      for (int i = 0; i < 1000 && queues->start.Size() < want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ack["start"] = queues->start.Size();
    } else if (op == "loop") {
      {
        std::lock_guard<std::mutex> l(script.mu);
        if (j.contains("start")) script.start = j["start"].get<std::string>();
        if (j.contains("error")) script.error = j["error"].get<std::string>();
        if (j.contains("stop")) script.stop = j["stop"].get<std::string>();
        ++script.gen;
      }
      script.WaitSeen();
    } else if (op == "metric") {
      metric->running = j.value("running", true);
      corvane::accstart::SetCurrentMetricServer(j.value("present", true) ? metric : nullptr);
    } else if (op == "sample") {
      auto intake = corvane::localgrpc::CurrentSampleIntake();
      uint64_t before = intake ? intake->Stored() : 0;
      quic::Sample sample = SampleFrom(j);
      const bool kept = sample.SessionID != 0 && !sample.PathSamples.empty();
      quic::ReportSample(std::move(sample));
      // Answered once the consumer stored it, so a following query sees it (bounded wait).
      for (int i = 0; kept && intake && i < 400 && intake->Stored() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (op == "enable") {
      speedtest::NotifyEnableAccEvent({j.value("accMode", 0), j.value("mandatory", false),
                                       j.value("code", 0), j.value("reason", std::string()),
                                       j.value("metricEvents", std::string())});
    } else if (op == "disable") {
      speedtest::NotifyDisableAccEvent({j.value("accMode", 0), j.value("mandatory", false),
                                        j.value("code", 0), j.value("reason", std::string())});
    } else if (op == "metricOutput") {
      speedtest::MetricOutput o;
      o.ConnName = "eth0";
      o.Rtt = j.value("rtt", int64_t{0});
      speedtest::NotifyMetricOutput(o);
    } else if (op == "status") {
      speedtest::NotifyMetricStatus(j.value("code", 0), j.value("msg", std::string()));
    } else {
      Emit({{"event", "error"}, {"text", "unknown op " + op}});
      continue;
    }
    Emit(ack);
  }
  script.quit = true;
  corvane::localgrpc::StopMpCoreGrpcService();
  startLoop.Join();
  stopLoop.Join();
  Emit({{"event", "bye"}});
  base::ProcessLogger().WaitIdle();
  return 0;
}
