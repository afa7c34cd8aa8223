// schedcheck: replays path states through the scheduler's policies and prints each decision,
// so that models written elsewhere can be compared with it.
//
// Standard input: one JSON object per line,
//   {"policy":"ecf", "reset":true, "queue":N, "window":N, "sent":N,
//    "paths":[{"id":1, "srtt":NS, "mdev":NS, "cwnd":N, "inflight":N, "bw":N,
//              "allowed":true}, ...]}
// "policy" takes the SCH_POLICY texts; "reset" starts a fresh scheduler (ECF's waiting mark
// otherwise carries over from line to line); the paths are listed in walk order, path 0 is
// added before them. Standard output: one line per input, {"choice":ID or -1,"waiting":0|1}.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/logger.h"
#include "quic/scheduler.h"
#include "quic/scheduler_fakes.h"

namespace {

int Run() {
  std::unique_ptr<quic::Scheduler> sch;
  std::string policy;
  std::string line;
  int lineNo = 0;
  while (std::getline(std::cin, line)) {
    ++lineNo;
    if (line.empty()) continue;
    nlohmann::json in = nlohmann::json::parse(line, nullptr, false);
    if (in.is_discarded() || !in.is_object()) {
      std::cerr << "schedcheck: line " << lineNo << ": not a JSON object\n";
      return 2;
    }
    const std::string p = in.value("policy", "ecf");
    if (!sch || in.value("reset", false) || p != policy) {
      quic::SchedulerSetup setup;
      setup.schPolicyEnv = p;
      sch = std::make_unique<quic::Scheduler>(setup);
      policy = p;
    }
    quic::FakeSchedulerPaths paths;
    paths.Add(0);
    for (const auto& j : in.value("paths", nlohmann::json::array())) {
      quic::FakeSchedulerPath& x = paths.Add(j.value("id", 1));
      x.rtt.smoothed = base::Duration::Nanoseconds(j.value("srtt", int64_t{0}));
      x.rtt.meanDeviation = base::Duration::Nanoseconds(j.value("mdev", int64_t{0}));
      x.cwnd = j.value("cwnd", uint64_t{0});
      x.inflight = j.value("inflight", uint64_t{0});
      x.bandwidth = j.value("bw", uint64_t{0});
      x.sendingAllowed = j.value("allowed", true);
    }
    quic::FakeSchedulerSession sess;
    sess.pendingStreamBytes = in.value("queue", uint64_t{0});
    sess.remainingWindow = in.value("window", uint64_t{0});
    sess.connectionBytesSent = in.value("sent", uint64_t{0});
    quic::SchedulerSelection s = sch->SelectPath(paths.View(), sess, false, false, nullptr);
    nlohmann::json out;
    out["choice"] = s.path != nullptr ? static_cast<int>(s.path->ID()) : -1;
    out["waiting"] = sch->Waiting();
    std::cout << out.dump() << '\n';
  }
  return 0;
}

}  // namespace

int main() {
  // Setup lines would interleave with the decisions.
  base::ProcessLogger().SetLevel(base::LogLevel::kError);
  return Run();
}
