// lrsim: a deterministic loss-recovery and congestion-control simulator.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/lrsim/simulation.h"

namespace {

constexpr const char* kUsage =
    "usage: lrsim link --cc bbr|bbr-normal|cubic|olia|none --rate-mbps R --rtt-ms T\n"
    "                  --queue-pkts Q --loss P --seconds S --seed N\n"
    "                  [--path RATE:RTT:LOSS ...] [--blackout A-B]\n"
    "                  [--rtt-sample-before-data 0|1] [--outer-gain G]\n"
    "                  [--shared-bottleneck 0|1] [--competitor CC]\n";

}  // namespace

// Returns 2 for a bad command line, with the reason and the usage on stderr, and 0 once a run has
// ended, whatever its report says; stdout carries nothing but the JSON line.
int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "link") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // A request for help also comes back as an error, so it takes the same exit as a bad flag.
  auto cfg = lrsim::ParseLinkArgs(args);
  if (!cfg.ok()) {
    std::fprintf(stderr, "lrsim: %s\n%s", cfg.error().Text().c_str(), kUsage);
    return 2;
  }
  std::string out = lrsim::RunSimulation(*cfg);
  std::printf("%s\n", out.c_str());
  return 0;
}
