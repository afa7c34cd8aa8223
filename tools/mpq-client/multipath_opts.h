// The client tool's multipath flags: --ifaces NAME[:PRIORITY],..., --create-paths,
// --fullmesh, --sch-mode N and --dump-paths, and the per-path figures in its JSON line.
#pragma once

#include <string>
#include <vector>

#include "quic/config.h"
#include "quic/path.h"

namespace mpq {

struct MultipathOptions {
  std::vector<std::pair<std::string, int>> ifaces;  // name, priority (-1: not given)
  bool createPaths = false;
  bool fullmesh = false;
  int64_t schMode = 0;
  bool dumpPaths = false;
};

// Takes one flag (with its value in `value` when it has one); false when `flag` is not a
// multipath flag. `needsValue` is set for flags that need a value; `err` on a bad value.
bool ParseMultipathFlag(const std::string& flag, const std::string* value, MultipathOptions& o,
                        bool& needsValue, std::string& err);
// "NAME[:PRIORITY],..." into the list; an error text for a bad entry.
std::string ParseIfaces(const std::string& text, std::vector<std::pair<std::string, int>>& out);
void ApplyMultipath(const MultipathOptions& o, quic::Config& cfg);

}  // namespace mpq
