// The command line of the client: every option of the program, bound to ClientConfig or to
// the few entry-only values, with Go's flag conventions (base/flag_set.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/flag_set.h"
#include "mpcore/cmd/client_config.h"

namespace corvane::cmd {

// Options that do not live in ClientConfig.
struct EntryOptions {
  std::string ExtConfigPath;
  std::string MetricConfigPath;
  int64_t EnhancedMode = 0;
  bool PrintVersion = false;
};

// Defines every option with its default in `cfg` and `entry`. The profiling port option "P"
// exists only with `profiling`, which also sets EnablePprof.
void DefineClientFlags(base::FlagSet& fs, ClientConfig& cfg, EntryOptions& entry, bool profiling);

}  // namespace corvane::cmd
