/*
 * Turns durations, floats, flags and bit rates into short text.
 */
#include "quic/congestion/debug_format.h"

#include <cmath>

#include "base/format.h"

namespace quic::congestion {

std::string FormatDuration(base::Duration d) { return base::Sprintf("%v", d); }

std::string FormatFloat(double v) { return base::Sprintf("%v", v); }

std::string FormatBool(bool b) { return b ? "true" : "false"; }

std::string FormatMbps(Bandwidth bw) {
  double mbps = static_cast<double>(bw) / 1e6;
  // Halves round away from zero: 5000 bits/s is 0.005 and becomes 0.01.
  return FormatFloat(std::round(mbps * 100) / 100);
}

}  // namespace quic::congestion
