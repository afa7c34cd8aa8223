// The command socket's JSON forms of the metric events. Keys match a field exactly or else
// regardless of letter case (a later key overrides an earlier one), unknown keys are ignored,
// a missing key or null leaves the field zero; a value of the wrong JSON type, an integer with
// a fraction or out of range fails. Errors name the field and the types, never a value, so a
// credential cannot reach a reply's error part or a log line through them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "mpcore/speedtest/metric_events.h"

namespace corvane::clisock {

base::Error DecodeMetricAccEvent(std::string_view text, speedtest::MetricAccEvent& out);
base::Error DecodeMetricPhyEvent(std::string_view text, speedtest::MetricPhyEvent& out);

}  // namespace corvane::clisock
