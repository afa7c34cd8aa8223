// metric-replay: drives one metric checker from a script on a manual clock, without sockets
// or sleeps, and prints what it recommends, one line per output.
//
//   metric-replay < case.jsonl
//
// Each input line is a JSON object (blank lines and lines starting with '#' are skipped):
//   {"config":{...file record...},"mode":1,"enhanced":true}  store a record (file units)
//   {"checker":"Direct"|"Bonding"|"FastSwitching"|"Redundant"}  build the checker
//   {"t":12000}                  move the clock to 12 s after the start (with any command)
//   {"master":"m0"}              the master interface name
//   {"register"|"enable"|"disable":"Bonding"}   a mode's state, changed now
//   {"enhanced":true}            the advanced-checks flag the disable checks see
//   {"sample":{"mode":"Direct","name":"m0","rtt_ms":150,"rtt_ns":0,"lost":false},
//    "repeat":10,"every_ms":1000}                 one sample, or several spaced in time
//   {"tick":"quic"|"primary"|"secondary"}   {"reset":"window"}
//   {"print":"window"|"summary"|"counters"}
// Output lines start with the time since the start: "t=10s ENABLE Bonding code=1 reason=...",
// "t=4s DISABLE Bonding code=-6 mandatory=true reason=...", "t=4s REPORT <text>", and the
// checker's log lines of info level and above, "t=4s LOG <message>", after each input line.
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log_capture.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/acc_mode_checker.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_config_json.h"
#include "mpcore/speedtest/physical_checker.h"

namespace {

using namespace corvane::speedtest;
using base::Duration;

struct ReplayState {
  base::ManualClock clock;
  base::Time start = clock.Now();
  std::string master;
  bool enhanced = false;
  std::map<std::string, AccModeSnapshot> modes;
  std::unique_ptr<EnableCheckCore> enable;
  std::unique_ptr<DisableCheckCore> disable;
  std::string disable_mode;

  std::string Stamp() const { return base::Sprintf("t=%v", clock.Now() - start); }
  void MoveTo(Duration since_start) {
    Duration d = (start + since_start) - clock.Now();
    if (d > Duration()) clock.Advance(d);
  }
  DisableCheckState State() const {
    DisableCheckState st;
    st.Master = master;
    auto it = modes.find(disable_mode);
    st.Enabled = it != modes.end() && it->second.Enabled;
    st.Enhanced = enhanced;
    return st;
  }
  void PrintDisable(const std::vector<DisableOutput>& out) const {
    for (const DisableOutput& o : out) {
      std::cout << base::Sprintf("%s DISABLE %s code=%d mandatory=%t reason=%q\n", Stamp(),
                                 AccModeValue2Name(o.Event.AccMode), o.Event.Code,
                                 o.Event.Mandatory, o.Event.Reason);
      std::cout << Stamp() << " REPORT " << o.ReportText << "\n";
    }
  }
};

void PrintSummary(const std::string& stamp, const std::map<std::string, MsgSummaryStats>& m) {
  for (const auto& [name, s] : m)
    std::cout << stamp << " SUMMARY " << name << " " << base::Sprintf("%+v", s) << "\n";
}

bool ReplayLine(ReplayState& r, const nlohmann::json& j, std::string& err) {
  if (j.contains("t")) r.MoveTo(Duration::Milliseconds(j["t"].get<int64_t>()));
  if (j.contains("config")) {
    MetricUserConfig c;
    if (base::Error e = ParseMetricUserConfig(j["config"].dump(), c)) {
      std::cout << r.Stamp() << " CONFIG error: " << e.Text() << "\n";
    }
    base::Error e = SetMetricConfig(j.value("mode", 0), j.value("enhanced", false), c);
    std::cout << r.Stamp() << " CONFIG " << (e ? e.Text() : std::string("ok")) << "\n";
    r.enhanced = GetIsEnhancedVersion();
  }
  if (j.contains("enhanced") && !j.contains("config")) r.enhanced = j["enhanced"].get<bool>();
  if (j.contains("checker")) {
    std::string mode = j["checker"].get<std::string>();
    if (mode == kModeNameDirect) {
      r.enable = std::make_unique<EnableCheckCore>(GetMsgCheckConfig(mode));
    } else {
      r.disable = std::make_unique<DisableCheckCore>(mode, GetUserConfig(mode));
      r.disable_mode = mode;
    }
  }
  if (j.contains("master")) r.master = j["master"].get<std::string>();
  for (const char* verb : {"register", "enable", "disable"}) {
    if (!j.contains(verb)) continue;
    std::string mode = j[verb].get<std::string>();
    r.modes[mode] = AccModeSnapshot{mode, std::string(verb) == "enable", r.clock.Now()};
  }
  if (j.contains("reset")) {
    if (r.enable) r.enable->OnWindowReset();
    if (r.disable) r.disable->OnWindowReset();
  }
  if (j.contains("sample")) {
    const auto& s = j["sample"];
    RTTStats st;
    st.Mode = s.value("mode", std::string(kModeNameDirect));
    st.Name = s.value("name", std::string());
    st.RTT = Duration::Milliseconds(s.value("rtt_ms", int64_t{0})) +
             Duration::Nanoseconds(s.value("rtt_ns", int64_t{0}));
    st.Lost = s.value("lost", false);
    const int repeat = j.value("repeat", 1);
    const Duration every = Duration::Milliseconds(j.value("every_ms", int64_t{0}));
    for (int k = 0; k < repeat; ++k) {
      if (k > 0) r.clock.Advance(every);
      if (r.enable) r.enable->OnSample(st, r.master, r.clock.WallNow());
      if (r.disable) r.PrintDisable(r.disable->OnSample(st, r.State(), r.clock.WallNow()));
    }
  }
  if (j.contains("tick")) {
    std::string tick = j["tick"].get<std::string>();
    if (r.enable && (tick == "quic" || tick == "primary")) {
      std::vector<AccModeSnapshot> modes;
      for (const auto& [name, m] : r.modes) modes.push_back(m);
      auto out =
          r.enable->OnTick(tick == "quic" ? kQuicWindow : kPrimaryWindow, modes, "", r.clock.Now());
      for (const EnableAccEvent& e : out) {
        std::cout << base::Sprintf("%s ENABLE %s code=%d reason=%q\n", r.Stamp(),
                                   AccModeValue2Name(e.AccMode), e.Code, e.Reason);
      }
    } else if (r.disable && tick == "primary") {
      r.PrintDisable(r.disable->OnPrimaryTick(r.State()));
    } else if (r.disable && tick == "secondary") {
      r.PrintDisable(r.disable->OnSecondaryTick(r.State()));
    } else {
      err = "tick without a checker of that kind: " + tick;
      return false;
    }
  }
  if (j.contains("print")) {
    std::string what = j["print"].get<std::string>();
    if (what == "window" && r.disable) {
      std::cout << r.Stamp() << " WINDOW " << r.disable->Checker().ReportCheckWindowRTT() << "\n";
    } else if (what == "summary") {
      if (r.disable) PrintSummary(r.Stamp(), r.disable->Checker().GetMetricSummary());
      if (r.enable) PrintSummary(r.Stamp(), r.enable->Checker().GetMetricSummary());
    } else if (what == "counters" && r.disable) {
      const AccModeChecker& c = r.disable->Checker();
      std::cout << base::Sprintf(
          "%s COUNTERS acc loss=%d overmax=%d master loss=%d rx=%d overmax=%d skip=%t/%t\n",
          r.Stamp(), c.AccChecker.LossCount, c.AccChecker.OverMaxRTTCount,
          c.MasterPhyChecker.LossCount, c.MasterPhyChecker.RxCount,
          c.MasterPhyChecker.OverMaxRTTCount, r.disable->SkipPrimary(), r.disable->SkipSecondary());
    } else {
      err = "nothing to print: " + what;
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  // Window data carries wall times; print them in one zone whatever the machine's.
  setenv("TZ", "UTC", 1);
  tzset();
  ReplayState r;
  // Info lines and above are part of the output, so their texts are checked too.
  base::LogCapture logs(base::LogLevel::kInfo);
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    std::string err;
    if (j.is_discarded() || !j.is_object()) {
      err = "not a JSON object";
    } else {
      try {
        ReplayLine(r, j, err);
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
    for (const std::string& m : logs.Messages(base::LogLevel::kInfo)) {
      std::cout << r.Stamp() << " LOG " << m << "\n";
    }
    logs.Clear();
    if (!err.empty()) {
      std::cerr << "metric-replay: line " << n << ": " << err << "\n";
      return 2;
    }
  }
  return 0;
}
