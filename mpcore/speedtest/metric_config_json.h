// The metric configuration file's record form: one JSON object with the groups "ProbeCfg",
// "CheckCfg", "EnableAcc" and "DisableAcc", each keyed by field names. Keys match a field
// exactly or regardless of letter case, unknown keys are ignored, and a value of the wrong
// kind leaves its field 0 while the rest is still read, as the front end's own tools write
// and read these files. Durations stay in milliseconds (file units, see metric_config.h).
#pragma once

#include <string_view>

#include "base/error.h"
#include "mpcore/speedtest/metric_config.h"

namespace corvane::speedtest {

// Fills `out` (which should start zero) from `text`. Returns the first problem: a syntax
// error (then nothing is filled) or the first value of the wrong kind (the other fields are
// filled).
base::Error ParseMetricUserConfig(std::string_view text, MetricUserConfig& out);

}  // namespace corvane::speedtest
