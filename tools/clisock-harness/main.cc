// clisock-harness: the command socket on 127.0.0.1 over the process's real slots, for tests
// that talk to it with socat, nc and curl. No Instance is ever started (its commands answer as
// before the first core start); with -metric a real metric service fills its slot.
//
//   clisock-harness [-port 0] [-c GATEWAYS] [-metric] [-server] [-read-timeout 10s]
//                   [-pprof PORT] [-start]
//
// Prints "listening on 127.0.0.1:PORT" once the socket accepts, then serves until killed
// (with -start it runs StartCliSock instead, which logs "CLI socket listen on" and no more). The
// log goes to standard output. -pprof starts a profiling listener at launch, as the PROFILING
// environment does for the client. The "profiling" command's port is 6061 unless the variable
// CORVANE_TEST_PROFILING_PORT names another (tests run beside others that may hold 6061).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag_set.h"
#include "base/format.h"
#include "base/task.h"
#include "mpcore/accstart/core_slots.h"
#include "mpcore/cmd/clisock/cli_sock.h"
#include "mpcore/proxy/session_table.h"
#include "mpcore/speedtest/acc_notify_service.h"
#include "mpcore/speedtest/default_listen_udp.h"
#include "mpcore/speedtest/mp_metric_service.h"
#include "mpcore/utils/pprof_server.h"

namespace {

using namespace corvane;

class CliHarnessNotifier final : public speedtest::AccNotifyService {
 public:
  void NotifyBestProbeAddr(const speedtest::BestProbeAddrEvent&) override {}
  void NotifyDisableAcc(const speedtest::DisableAccEvent&) override {}
  void NotifyEnableAcc(const speedtest::EnableAccEvent&) override {}
  void NotifyMetricOutput(const speedtest::MetricOutput&) override {}
  void NotifyStatus(int, const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, pprofPort = 0;
  std::string gateways;
  bool metric = false, server = false, start = false;
  base::Duration readTimeout;
  base::FlagSet flags("clisock-harness");
  flags.Int("port", &port, 0, "port of the command socket (0: any free one)");
  flags.String("c", &gateways, "", "the gateway list option, for showConfig");
  flags.Bool("metric", &metric, false, "start with a metric service in its slot");
  flags.Bool("server", &server, false, "the gateway side's dispatcher over an empty table");
  flags.Duration("read-timeout", &readTimeout, base::Duration::Seconds(10),
                 "time a connection's line may take");
  flags.Bool("start", &start, false,
             "run the product's entry, StartCliSock, on -port (the default limits)");
  flags.Int("pprof", &pprofPort, 0, "start a profiling listener on this port at launch");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (flags.Parse(args) != base::FlagSet::Outcome::kOk) {
    std::fprintf(stderr, "%s\n%s", flags.ErrorText().c_str(), flags.Usage().c_str());
    return 2;
  }
  int profilingPort = 6061;
  if (const char* p = std::getenv("CORVANE_TEST_PROFILING_PORT"); p && *p) {
    profilingPort = std::atoi(p);
  }

  auto cfg = std::make_shared<cmd::ClientConfig>();
  cfg->Server = gateways;
  accstart::SetLaunchConfig(cfg);
  if (metric) {
    speedtest::RegisterAccNotifyService(std::make_shared<CliHarnessNotifier>());
    auto report = [](const std::string&, const std::string&, const std::string&) {
      return base::Error();
    };
    accstart::SetCurrentMetricServer(
        speedtest::NewMpMetricService(speedtest::DefaultListenUDP, report, "Bonding", ""));
  }
  base::Task pprof;
  if (pprofPort > 0) pprof = base::Spawn("pprof", [pprofPort] { utils::StartPProf(pprofPort); });

  proxy::SessionTable table;
  if (start) {
    clisock::SetServerSessionTable(&table);
    clisock::StartCliSock(!server, "127.0.0.1", port);
    return 1;
  }
  clisock::CliLimits limits;
  limits.readTimeout = readTimeout;
  auto at = base::net::UDPAddr::Parse(base::Sprintf("127.0.0.1:%d", port));
  if (!at.ok()) return 2;
  auto sock = clisock::CliSock::Listen(
      *at,
      server ? clisock::CliSock::ServerHandler(clisock::NewSessionTableCli(&table), limits)
             : clisock::CliSock::ClientHandler(clisock::NewProcessCliCore(profilingPort), limits));
  if (!sock.ok()) {
    std::fprintf(stderr, "listen: %s\n", sock.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*sock)->Addr().String().c_str());
  std::fflush(stdout);
  (*sock)->Serve();
  return 0;
}
