// The client tool's path flags beside --ifaces: --create-paths, --fullmesh, --sch-mode N,
// --outer-gain G (the paths' OuterCwndGain, which the gateway's paths take too), --dump-paths and
// --weight IP:PORT=W (a gateway address's weight in the enabling decision).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quic/config.h"
#include "quic/path.h"

namespace mpq {

struct MultipathOptions {
  bool createPaths = false;
  bool fullmesh = false;
  int64_t schMode = 0;
  double outerGain = 0;
  bool dumpPaths = false;
  std::map<std::string, float> weights;
};

// Takes one flag (with its value in `value` when it has one); false when `flag` is not a
// multipath flag. `needsValue` is set for flags that need a value; `err` on a bad value.
bool ParseMultipathFlag(const std::string& flag, const std::string* value, MultipathOptions& o,
                        bool& needsValue, std::string& err);
void ApplyMultipath(const MultipathOptions& o, quic::Config& cfg);

}  // namespace mpq
