// metric-harness: the metric service driven by command-socket lines on standard input, one
// command per line, replies and notifications on standard output (the log lines go there too).
//
//   metric-harness [-default-mode Bonding] [-data-key K] [-metric-config FILE] [-advanced]
//                  [-outputs] [-socks-timeout 5s] [-stamp]
//
// Commands: setProbeAddr A;B;..., setT2AccProbeAddr A, setPhyMetric {json},
// setAccMetric {json}, startMetric, stopMetric, updateAcc [MODE], dumpChecker, dumpMetric,
// dumpRules, getMetric MODE, classify NAME (how the rules engine takes the probes of the probe
// socket NAME), sleep SECONDS (or a duration such as 500ms), mark TEXT (prints "MS MARK TEXT",
// the milliseconds since the start, so a script can time what follows). End of input stops the
// service.
//
// Notifications: "ENABLE {...}", "DISABLE {...}", "STATUS code text", "BEST {...}",
// "OUTPUT {...}" (with -outputs), "REPORT message" for each monitoring report; with -stamp each
// is prefixed with the milliseconds since the start.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/flag_set.h"
#include "base/format.h"
#include "base/parse_duration.h"
#include "mpcore/rule/rule_tables.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/acc_notify_service.h"
#include "mpcore/speedtest/default_listen_udp.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_config_json.h"
#include "mpcore/speedtest/mp_metric_service.h"

namespace {

using namespace corvane::speedtest;
namespace rule = corvane::rule;

// Serializes HarnessPrint, so that a notification and a command's reply can't mix within a line.
std::mutex harness_out_mu;
// Set during static initialization, before main runs. The steady clock keeps the differences
// unaffected by changes to the system time.
const auto harness_start = std::chrono::steady_clock::now();
bool harness_stamp = false;

std::string HarnessMillis() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - harness_start)
                            .count());
}

// Whole lines in one write, so they never interleave with the logger's.
void HarnessPrint(const std::string& text) {
  std::string line = text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(harness_out_mu);
  // The write below bypasses stdio, so text still in its buffer has to go out first or it would
  // appear after this line.
  std::fflush(stdout);
  size_t off = 0;
  while (off < line.size()) {
    // A write may accept only part of the line, so the loop goes on from off. On an error or a
    // zero count the rest of the line is dropped.
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Turns each service event into one line of text. It needs no lock of its own because HarnessPrint
// takes one, and outputs_ doesn't change after construction.
class HarnessNotifier : public AccNotifyService {
 public:
  explicit HarnessNotifier(bool outputs) : outputs_(outputs) {}
  void NotifyBestProbeAddr(const BestProbeAddrEvent& e) override {
    Note(base::Sprintf("BEST %+v", e));
  }
  void NotifyDisableAcc(const DisableAccEvent& e) override {
    Note(base::Sprintf("DISABLE %+v", e));
  }
  void NotifyEnableAcc(const EnableAccEvent& e) override { Note(base::Sprintf("ENABLE %+v", e)); }
  void NotifyMetricOutput(const MetricOutput& o) override {
    // Probe results are dropped here unless -outputs was given; the other events are printed
    // regardless.
    if (outputs_) Note(base::Sprintf("OUTPUT %+v", o));
  }
  void NotifyStatus(int code, const std::string& text) override {
    Note(base::Sprintf("STATUS %d %s", code, text));
  }

 private:
  static void Note(const std::string& text) {
    HarnessPrint(harness_stamp ? HarnessMillis() + " " + text : text);
  }
  bool outputs_;
};

std::string LowerText(std::string s) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined
  // behaviour, and bytes above 127 are negative where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keys by name whatever their letter case, an exact match first; a value of the wrong kind
// leaves the field as it is, as the command socket's decoder does.
const nlohmann::json* HarnessField(const nlohmann::json& obj, const std::string& name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  // Among several keys that differ only in case the first in the object's sorted order wins, so
  // IFNAME is taken before ifname when IfName is wanted. The returned pointer refers into obj and
  // is valid only while obj lives unchanged.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (LowerText(it.key()) == LowerText(name)) return &*it;
  }
  return nullptr;
}

void HarnessBool(const nlohmann::json& o, const char* name, bool& out) {
  if (auto* v = HarnessField(o, name); v && v->is_boolean()) out = v->get<bool>();
}
void HarnessInt(const nlohmann::json& o, const char* name, int& out) {
  // Only JSON integers count: 3 is taken, while 3.0 and "3" leave out unchanged.
  if (auto* v = HarnessField(o, name); v && v->is_number_integer()) out = v->get<int>();
}
void HarnessText(const nlohmann::json& o, const char* name, std::string& out) {
  if (auto* v = HarnessField(o, name); v && v->is_string()) out = v->get<std::string>();
}

// Applies the records in the fixed order of the keys table and stops at the first one that is
// refused. Records before it have already been applied by then, so the caller has to give up on
// false, as main does by exiting.
bool LoadHarnessMetricConfig(const std::string& file, bool advanced) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json top = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!in || top.is_discarded() || !top.is_object()) {
    std::fprintf(stderr, "metric-harness: %s: not a JSON object\n", file.c_str());
    return false;
  }
  const std::pair<const char*, int> keys[] = {{"direct", kAccModeDirect},
                                              {"bonding", kAccModeBonding},
                                              {"redundant", kAccModeRedundant},
                                              {"fastSwitching", kAccModeFastSwitching}};
  for (const auto& [key, mode] : keys) {
    if (!top.contains(key)) continue;
    MetricUserConfig c;
    (void)ParseMetricUserConfig(top[key].dump(), c);
    if (base::Error e = SetMetricConfig(mode, advanced, c)) {
      std::fprintf(stderr, "metric-harness: %s: %s\n", key, e.Text().c_str());
      return false;
    }
  }
  return true;
}

// Builds, for each probe target, the metadata of a UDP flow from the named socket's local port to
// that target, and asks the process-wide rule tables which rule it meets. The result has one line
// per target. It is empty when there are no targets that parse, which prints as a blank line.
std::string ClassifyProbes(MpMetricService& svc, const std::string& name) {
  auto c = svc.GetConnMgr().Get(name);
  if (!c.ok() || !*c) return base::Sprintf("classify %s: no such probe socket", name);
  const uint16_t port = (*c)->LocalAddr().port;
  std::vector<std::string> targets = svc.GetProbeAddrs();
  // The T2 address joins the list only while its probing is switched on, so the output follows the
  // service's current state.
  if (svc.IsStartT2AccProbe()) targets.push_back(svc.GetT2AccProbeAddr());
  std::string out;
  for (const std::string& t : targets) {
    auto to = base::net::UDPAddr::Parse(t);
    if (!to.ok()) continue;
    rule::Metadata m;
    m.Protocol = rule::IPProtoUDP;
    m.SrcPort = port;
    m.DstType = rule::AddrTypeIPv4;
    const auto v4 = to->ip.To4();
    m.DstIP = v4 ? base::Bytes(v4->begin(), v4->end()) : to->ip.ToBytes();
    m.DstPort = to->port;
    // Looked up by the target's text as the service holds it, not by the parsed address.
    const bool probe = rule::ProcessRuleTables().MatchProbeAddr(t);
    // Flows to a probe address are matched against the system table.
    m.Type = probe ? rule::NativeRuleType::kSystem : rule::NativeRuleType::kUser;
    auto r = rule::ProcessRuleTables().MatchRule(m);
    // A flow that meets no rule is shown as none, which differs from a rule whose action is
    // printed by name.
    out += base::Sprintf("classify %s srcport=%d dst=%s probe=%t rule=%s\n", name, port, t, probe,
                         r ? std::string(rule::ToString(r->Action)) : std::string("none"));
  }
  return out;
}

// Blocks the command loop, so later commands wait while the service's own threads go on. Returns
// false, without sleeping, if the text is neither a number nor a duration. A negative time returns
// at once.
bool HarnessSleep(const std::string& arg) {
  base::Duration d;
  char* end = nullptr;
  const double secs = std::strtod(arg.c_str(), &end);
  // The whole text must be a number to count as seconds: 0.5 becomes 500000000 ns, while 500ms
  // stops at the m and goes to ParseDuration. The test for empty text is needed because strtod
  // then leaves end at the terminator, which would pass as zero seconds.
  if (!arg.empty() && end && *end == '\0') {
    d = base::Duration::Nanoseconds(static_cast<int64_t>(secs * 1e9));
  } else if (auto p = base::ParseDuration(arg); p.ok()) {
    d = *p;
  } else {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanos()));
  return true;
}

}  // namespace

// Sets up in a fixed order: flags, metric configuration, notifier, service, then the command loop
// until the input ends. Bad flags exit with 2 and a bad configuration file with 1, both before a
// service exists.
int main(int argc, char** argv) {
  std::string default_mode = "Bonding", data_key, config_file;
  bool advanced = false, outputs = false;
  base::Duration socks_timeout;
  base::FlagSet flags("metric-harness");
  flags.String("default-mode", &default_mode, "Bonding", "default acceleration mode name");
  flags.String("data-key", &data_key, "", "data key of the reports (empty drops them)");
  flags.String("metric-config", &config_file, "", "metric configuration file");
  flags.Bool("advanced", &advanced, false, "the advanced checks flag");
  flags.Bool("outputs", &outputs, false, "print every probe result");
  // Written straight into the global that the notifier reads. It is set before the service is
  // created and not changed afterwards, so reading it needs no lock.
  flags.Bool("stamp", &harness_stamp, false,
             "prefix notifications with the milliseconds since the start");
  flags.Duration("socks-timeout", &socks_timeout, base::Duration::Seconds(5),
                 "bound of a mode socket's SOCKS5 dial and handshake");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (flags.Parse(args) != base::FlagSet::Outcome::kOk) {
    std::fprintf(stderr, "%s\n%s", flags.ErrorText().c_str(), flags.Usage().c_str());
    return 2;
  }
  // Loaded before the service is created, so the service starts with the configured table and not
  // the built-in one.
  if (!config_file.empty() && !LoadHarnessMetricConfig(config_file, advanced)) return 1;

  // Registered ahead of the service's construction, so that even its earliest notifications have a
  // receiver.
  RegisterAccNotifyService(std::make_shared<HarnessNotifier>(outputs));
  // Prints just the message and returns an empty error, which tells the service that the report
  // was delivered.
  ReportVarnelCallBack report = [](const std::string&, const std::string&, const std::string& m) {
    HarnessPrint("REPORT " + m);
    return base::Error();
  };
  MetricServiceOptions opts;
  opts.socks_timeout = socks_timeout;
  auto svc =
      std::make_unique<MpMetricService>(DefaultListenUDP, report, default_mode, data_key, opts);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Scripts with CRLF line ends would otherwise leave a carriage return in the last argument or
    // in the command name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first space splits the line, so JSON and mark texts keep their own spaces: "mark a
    // b" gives the argument "a b". A line that starts with a space has an empty command and is
    // skipped like a # line.
    const size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd.empty() || cmd[0] == '#') continue;
    if (cmd == "setProbeAddr") {
      // Empty items between separators are kept but a trailing one is not: "A;;B" gives three
      // entries and "A;B;" gives two. With no argument the list passed on is empty.
      std::vector<std::string> addrs;
      std::string part;
      std::istringstream in(arg);
      while (std::getline(in, part, ';')) addrs.push_back(part);
      svc->SetProbeAddrs(addrs);
    } else if (cmd == "setT2AccProbeAddr") {
      svc->SetT2AccProbeAddr(arg);
    } else if (cmd == "setPhyMetric" || cmd == "setAccMetric") {
      nlohmann::json j = nlohmann::json::parse(arg, nullptr, false);
      // Valid JSON that isn't an object is refused as well. The event is not sent, and the loop
      // goes on with the next command.
      if (j.is_discarded() || !j.is_object()) {
        HarnessPrint(base::Sprintf("%s: invalid json", cmd));
        continue;
      }
      if (cmd == "setPhyMetric") {
        // Fields that are absent or of the wrong kind keep the defaults of the event struct, so
        // each command describes a whole event and doesn't amend the previous one.
        MetricPhyEvent e;
        HarnessBool(j, "IsMaster", e.IsMaster);
        HarnessText(j, "IfName", e.IfName);
        HarnessBool(j, "Status", e.Status);
        HarnessText(j, "Ip", e.Ip);
        HarnessInt(j, "NetworkType", e.NetworkType);
        svc->SentMetricPhyEvent(e);
      } else {
        MetricAccEvent e;
        HarnessInt(j, "Mode", e.Mode);
        HarnessBool(j, "Status", e.Status);
        HarnessInt(j, "NetworkType", e.NetworkType);
        HarnessBool(j, "EnableSocksProxy", e.EnableSocksProxy);
        HarnessText(j, "SocksProxyServer", e.SocksProxyServer);
        HarnessText(j, "SocksUser", e.SocksUser);
        HarnessText(j, "SocksPass", e.SocksPass);
        svc->SentMetricAccEvent(e);
      }
    } else if (cmd == "startMetric") {
      svc->Start();
    } else if (cmd == "stopMetric") {
      svc->Stop();
      // Printed after Stop returns, so a script can wait for this line before it goes on.
      HarnessPrint("stopped");
    } else if (cmd == "updateAcc") {
      svc->UpdateAccMode(arg);
    } else if (cmd == "dumpChecker") {
      HarnessPrint(svc->DumpCheckerStats());
    } else if (cmd == "dumpMetric") {
      HarnessPrint(svc->DumpProbeStats());
    } else if (cmd == "dumpRules") {
      HarnessPrint(corvane::rule::ProcessRuleTables().DumpRules());
    } else if (cmd == "getMetric") {
      std::string out;
      // Collected into one string first, so that a notification can't land between the lines of
      // the summary.
      for (const auto& [name, s] : svc->GetMetricSummary(arg)) {
        out += base::Sprintf("%s: %+v\n", name, s);
      }
      HarnessPrint(out.empty() ? "getMetric: empty" : out);
    } else if (cmd == "classify") {
      HarnessPrint(ClassifyProbes(*svc, arg));
    } else if (cmd == "mark") {
      // Carries the time whether or not -stamp is set, on the same time base as the stamped
      // notifications.
      HarnessPrint(HarnessMillis() + " MARK " + arg);
    } else if (cmd == "sleep") {
      if (!HarnessSleep(arg)) HarnessPrint("sleep: invalid time " + arg);
    } else {
      HarnessPrint("unknown command " + cmd);
    }
  }
  // The service is stopped and destroyed before the last line, so whatever it prints while
  // shutting down comes ahead of "exit".
  svc->Stop();
  svc.reset();
  HarnessPrint("exit");
  return 0;
}
