// metric-cfg: the metric configuration as start-up would load it, and its dump.
//
//   metric-cfg -dump                       the built-in table
//   metric-cfg -file F [-advanced] [-dump] load a metric configuration file ("direct",
//                                          "bonding", "redundant", "fastSwitching"), printing
//                                          each record's outcome, then the table
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/flag_set.h"
#include "base/log_capture.h"
#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_config_json.h"

// Exits with 2 for bad flags and 1 for a file that can't be read as a JSON object. A rejected
// record is only printed and the exit status stays 0, so scripts must read the output.
int main(int argc, char** argv) {
  using namespace corvane::speedtest;
  std::string file;
  bool dump = false, advanced = false;
  base::FlagSet flags("metric-cfg");
  flags.String("file", &file, "", "metric configuration file");
  flags.Bool("dump", &dump, false, "print the table");
  flags.Bool("advanced", &advanced, false, "the advanced checks flag");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (flags.Parse(args) != base::FlagSet::Outcome::kOk) {
    std::fprintf(stderr, "%s\n%s", flags.ErrorText().c_str(), flags.Usage().c_str());
    return 2;
  }
  if (!file.empty()) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, bad JSON yields a discarded value, which the next check catches
    // along with a failed open.
    nlohmann::json top = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!in || top.is_discarded() || !top.is_object()) {
      std::fprintf(stderr, "metric-cfg: %s: not a JSON object\n", file.c_str());
      return 1;
    }
    // Must exist before the records are applied, so that errors logged meanwhile are collected and
    // can be printed after the outcomes.
    base::LogCapture logs(base::LogLevel::kError);
    const std::pair<const char*, int> keys[] = {{"direct", kAccModeDirect},
                                                {"bonding", kAccModeBonding},
                                                {"redundant", kAccModeRedundant},
                                                {"fastSwitching", kAccModeFastSwitching}};
    // Records are applied in the order of this table, not of the file, and other keys are ignored.
    for (const auto& [key, mode] : keys) {
      if (!top.contains(key)) continue;
      MetricUserConfig c;
      // A parse error doesn't end the record: what c holds by then still goes to SetMetricConfig,
      // so one key may print two lines.
      if (base::Error e = ParseMetricUserConfig(top[key].dump(), c)) {
        std::printf("%s: %s\n", key, e.Text().c_str());
      }
      base::Error e = SetMetricConfig(mode, advanced, c);
      std::printf("%s: %s\n", key, e ? e.Text().c_str() : "ok");
    }
    for (const std::string& m : logs.Messages(base::LogLevel::kError))
      std::printf("%s\n", m.c_str());
  }
  // Without a file the table is printed even if -dump is absent.
  if (dump || file.empty()) std::fputs(GetMetricConfig().c_str(), stdout);
  return 0;
}
