// linkem: a user-space UDP link emulator (rate, delay, jitter, queue, loss, reordering,
// duplication, outages) for kernels without netem.
#include <cstdio>

#include "tools/linkem/args.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(linkem::kUsage, stdout);
    return 0;
  }
  auto cfg = linkem::ParseArgs(args);
  if (!cfg.ok()) {
    std::fprintf(stderr, "linkem: %s\n%s", cfg.error().Text().c_str(), linkem::kUsage);
    return 2;
  }
  if (base::Error e = linkem::RunRelay(*cfg)) {
    std::fprintf(stderr, "linkem: %s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
