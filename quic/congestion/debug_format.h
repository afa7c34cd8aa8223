// Value forms used by the controllers' one-line debug descriptions, in base/format.h's Go
// forms: durations as "12.5ms", "625µs", "1m30s", "0s"; floats shortest ("1e+06"); rates in
// Mbit/s rounded to two decimals.
#pragma once

#include <string>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

std::string FormatDuration(base::Duration d);
std::string FormatFloat(double v);
std::string FormatBool(bool b);
// bits/s / 1e6, rounded to 2 decimals, as a float.
std::string FormatMbps(Bandwidth bw);

}  // namespace quic::congestion
