// probe-client: runs one probe connection from flags and prints what it hands out.
//
//   probe-client -name eth0 -probe 127.0.0.1:19100 [-probe ...] [-t2 127.0.0.1:19200]
//                [-fast 200ms] [-normal 1s] [-select 3s] [-detect-timeout 2s] [-duration 6s]
//   probe-client ... -enable-check [-quic 10s] [-primary 60s]
//                run the enable check on the connection's samples ("Bonding" registered at
//                the start, this interface the master) and print "ENABLE <mode> code reason"
//   probe-client -emit-request -id 1 -device eth0     one request datagram, raw, on stdout
//   probe-client -unpack                               decode one reply from stdin
//
// Lines: "BEST <addr>", "OUTPUT {...}", "SAMPLE name=... rtt=... lost=...", "T2SAMPLE ...",
// each prefixed with the milliseconds since the start.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flag_set.h"
#include "base/format.h"
#include "base/net/udp_socket.h"
#include "base/task.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/checker_tasks.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/probe_connection.h"

namespace {

using namespace corvane::speedtest;

// Runs one probe connection for a set time and prints what it produces; two side modes instead
// write one packed request to standard output or decode one reply from standard input. The service
// object supplies the connection with addresses and observers and turns its notifications into
// printed lines. main starts the connection on a task and drains the observers itself, or leaves
// the direct one to the enable check, whose verdicts reach the same printer through the checker
// view. One mutex guards the best address and keeps lines from different threads whole.
class PrintingProbeService : public ProbeConnService {
 public:
  explicit PrintingProbeService(base::Clock& c) : clock_(c), start_(c.Now()) {}
  std::vector<std::shared_ptr<Observer>> GetObservers() override { return {direct, t2obs}; }
  std::vector<std::string> GetProbeAddrs() override { return probes; }
  std::string GetBestProbeAddr() override {
    std::lock_guard<std::mutex> l(mu_);
    return best_;
  }
  void SetBestProbeAddr(const std::string& a) override {
    std::lock_guard<std::mutex> l(mu_);
    // The first address set is kept and later calls change nothing.
    if (best_.empty()) best_ = a;
  }
  bool IsStartT2AccProbe() override { return !t2.empty(); }
  std::string GetT2AccProbeAddr() override { return t2; }
  std::string GetDefaultAccMode() override { return ""; }
  void AddSystemRule(const std::string&, int) override {}
  void DeleteSystemRule(const std::string&, int) override {}
  void NotifyStatus(int code, const std::string& text) override {
    Print(base::Sprintf("STATUS %d %s", code, text));
  }
  void NotifyBestProbeAddr(const BestProbeAddrEvent& e) override { Print("BEST " + e.ProbeAddr); }
  void NotifyMetricOutput(const MetricOutput& o) override { Print(base::Sprintf("OUTPUT %+v", o)); }
  // Takes `mu_`, which is not recursive, so it must not be called with that lock held.
  void Print(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    std::printf("%lld %s\n", static_cast<long long>((clock_.Now() - start_).Millis()),
                line.c_str());
    // Standard output is usually fully buffered when it is a pipe, so without the flush a reading
    // script would see lines late.
    std::fflush(stdout);
  }

  std::vector<std::string> probes;
  std::string t2;
  std::shared_ptr<ConcreteObserver> direct = std::make_shared<ConcreteObserver>("Direct", 64);
  std::shared_ptr<ConcreteObserver> t2obs = std::make_shared<ConcreteObserver>("T2ACC", 64);

 private:
  base::Clock& clock_;
  base::Time start_;
  std::mutex mu_;
  std::string best_;
};

int EmitRequest(uint64_t id, const std::string& device, bool t2) {
  MetricMessage m;
  m.ID = id;
  m.Timestamp = quic::value::ValueTime::FromWall(base::SystemClock().WallNow(),
                                                 quic::value::ValueTime::Zone::kLocal);
  m.IsT2Acc = t2;
  m.Device = device;
  m.Data.assign(kProbeData.begin(), kProbeData.end());
  auto b = MessagePacker().Pack(m);
  if (!b.ok()) return 1;
  // The bytes go out with no time prefix or newline, so the output is exactly one datagram. A
  // short write counts as failure.
  return fwrite(b->data(), 1, b->size(), stdout) == b->size() ? 0 : 1;
}

int UnpackStdin() {
  // Reads to the end of input byte by byte. The stream-buffer iterator skips no whitespace, which
  // matters because the reply is binary.
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string pub;
  MetricMessage m;
  base::Error err = MessagePacker().Unpack(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(in.data()), in.size()), pub, m);
  if (err) {
    std::printf("error: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("public=%s id=%llu t2acc=%s device=%s\n", pub.c_str(),
              static_cast<unsigned long long>(m.ID), m.IsT2Acc ? "true" : "false",
              m.Device.c_str());
  return 0;
}

// The service state the enable check reads, for one interface and one registered mode.
class ClientCheckerView : public CheckerServiceView, public CheckerSink {
 public:
  ClientCheckerView(PrintingProbeService& out, std::string master, base::Time registered)
      : out_(out), master_(std::move(master)), registered_(registered) {}
  std::string MasterIfName() override { return master_; }
  // Stays false even after an ENABLE line: NotifyEnableAcc prints the verdict and stores nothing.
  bool ModeEnabled(std::string_view) override { return false; }
  std::vector<AccModeSnapshot> AccModes() override {
    return {{std::string(kModeNameBonding), false, registered_}};
  }
  std::string PhyEventsText() override { return ""; }
  void NotifyEnableAcc(const EnableAccEvent& e) override {
    // %q puts the reason in quotes, so a text with spaces remains one field of the line.
    out_.Print(base::Sprintf("ENABLE %s code=%d reason=%q", AccModeValue2Name(e.AccMode), e.Code,
                             e.Reason));
  }
  void NotifyDisableAcc(const DisableAccEvent&) override {}
  bool Report(const std::string&) override { return true; }

 private:
  PrintingProbeService& out_;
  std::string master_;
  base::Time registered_;
};

}  // namespace

int main(int argc, char** argv) {
  base::Clock& clock = base::SystemClock();
  // Declared ahead of the connection, the view and the checker because they refer to it, and
  // locals are destroyed in reverse order.
  PrintingProbeService service(clock);
  std::string name = "eth0", device = "eth0", bind = "127.0.0.1:0";
  base::Duration fast, normal, select, timeout, duration;
  bool emit = false, unpack = false, t2flag = false, enable_check = false;
  base::Duration quic_wnd, primary_wnd;
  uint64_t id = 1;
  base::FlagSet flags("probe-client");
  flags.String("name", &name, "eth0", "connection name");
  flags.String("bind", &bind, "127.0.0.1:0", "local address of the probe socket");
  flags.Func("probe", "probe address (repeatable)", [&](std::string_view v) {
    service.probes.emplace_back(v);
    return std::string();
  });
  flags.String("t2", &service.t2, "", "T2ACC probe address");
  flags.Duration("fast", &fast, base::Duration::Milliseconds(200), "fast probe interval");
  flags.Duration("normal", &normal, base::kSecond, "normal probe interval");
  flags.Duration("select", &select, base::Duration::Seconds(3), "time before selection");
  flags.Duration("detect-timeout", &timeout, base::Duration::Seconds(2), "loss time-out");
  flags.Duration("duration", &duration, base::Duration::Seconds(6), "run this long");
  flags.Bool("enable-check", &enable_check, false, "run the enable check on the samples");
  flags.Duration("quic", &quic_wnd, base::Duration::Seconds(10), "quic window of -enable-check");
  flags.Duration("primary", &primary_wnd, base::Duration::Seconds(60),
                 "primary window of -enable-check");
  flags.Bool("emit-request", &emit, false, "write one request datagram and end");
  flags.Bool("unpack", &unpack, false, "decode one reply from standard input and end");
  flags.Uint("id", &id, uint64_t{1}, "probe number of -emit-request");
  flags.String("device", &device, "eth0", "Device of -emit-request");
  flags.Bool("t2acc", &t2flag, false, "IsT2Acc of -emit-request");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (flags.Parse(args) != base::FlagSet::Outcome::kOk) {
    std::fprintf(stderr, "%s\n%s", flags.ErrorText().c_str(), flags.Usage().c_str());
    return 2;
  }
  // Both side modes end before a socket is opened or the probe settings are stored. When both
  // flags are given, -emit-request wins.
  if (emit) return EmitRequest(id, device, t2flag);
  if (unpack) return UnpackStdin();

  // Starts from the existing "Direct" settings and replaces just the fields that have flags, so
  // the others keep their values.
  MetricUserConfig cfg = GetUserConfig("Direct");
  cfg.ProbeCfg = {fast, normal, select};
  cfg.CheckCfg.DetectTimeout = timeout;
  cfg.CheckCfg.QuicDetectTime = quic_wnd;
  cfg.CheckCfg.PrimaryDetectTime = primary_wnd;
  // Must be stored before the connection is built and before the checker's settings are fetched
  // below, so that the flags' values are in place for both.
  SetMetricCfg(kAccModeDirect, false, cfg);
  auto at = base::net::UDPAddr::Parse(bind);
  // A bad -bind value exits with 2, as a flag error does; a socket that cannot be opened exits
  // with 1.
  if (!at.ok()) return 2;
  auto sock = base::net::UDPSocket::Listen(*at, clock);
  if (!sock.ok()) {
    std::fprintf(stderr, "probe-client: %s\n", sock.error().Text().c_str());
    return 1;
  }
  ConnManager registry;
  auto conn = std::make_shared<Connection>(service, registry, clock, std::move(*sock), name, 1,
                                           "Direct", true);
  // Runs on its own task so that the loop below can print samples and watch the time meanwhile.
  // The lambda's copy of `conn` keeps the connection alive for it.
  base::Task start = base::Spawn("probe-start", [conn] { conn->Start(); });
  ClientCheckerView view(service, name, clock.Now());
  // The checker is given the addresses of both channels, so they are declared before it and
  // outlive it. main itself sends nothing on either.
  base::Chan<bool> reset_window(1), reset_timers(1);
  auto checker_ctx = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<EnableCheckTask> checker;
  base::Task checker_task;
  if (enable_check) {
    checker = std::make_unique<EnableCheckTask>(
        clock, view, view,
        EnableCheckTask::Inputs{&service.direct->Event(), &reset_window, &reset_timers},
        GetMsgCheckConfig("Direct"));
    // The task works on locals of main by reference, so it has to be joined before main returns.
    checker_task = base::Spawn("direct-checker", [&] { checker->Run(*checker_ctx); });
  }
  const base::Time end = clock.Now() + duration;
  while (clock.Now() < end) {
    for (auto* o : {service.direct.get(), service.t2obs.get()}) {
      // With the check on, the direct samples belong to the checker. A sample goes to a single
      // receiver, so reading here as well would take some away from it. The output then has no
      // SAMPLE lines, while T2SAMPLE lines still appear.
      if (enable_check && o == service.direct.get()) continue;
      // Empties the queue on each pass, so a burst is printed together and not at one sample per 5
      // ms.
      while (auto s = o->Event().TryRecv()) {
        service.Print(base::Sprintf("%s name=%s rtt=%v lost=%t",
                                    o == service.t2obs.get() ? "T2SAMPLE" : "SAMPLE", s->Name,
                                    s->RTT, s->Lost));
      }
    }
    // Tested after the drain, so samples already queued are printed before the loop is left early.
    if (conn->Ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop comes before the join so that a Start still at work is told to end first; joining first
  // could wait for as long as the connection runs.
  conn->Stop();
  start.Join();
  checker_ctx->Cancel();
  // Without -enable-check no checker task was spawned, and there is nothing to join.
  if (checker_task.Joinable()) checker_task.Join();
  // Printed after both tasks are joined, so the checker task can add no line after it.
  service.Print("END");
  return 0;
}
