/*
 * Translates run modes to and from their wire names through one table, so a row added there takes
 * effect in printing, parsing and the on-wire check together.
 */
#include "quic/internal/handshake/sch_running_mode.h"

#include <array>
#include <utility>

namespace quic::handshake {

namespace {
// LowRTTFirst has no row, which keeps it off the wire. The array size must match the rows: a spare
// entry would be mode 0 with an empty name.
constexpr std::array<std::pair<SchRunningMode, std::string_view>, 8> kWireModes{{
    {Redundant, "Redundant"},
    {ECF, "ECF"},
    {BLEST, "BLEST"},
    {CheckLatestRTT, "CheckLatestRTT"},
    {FastSwitching, "FastSwitching"},
    {FastSwitchingCheckLatestRTT, "FastSwitching-CheckLatestRTT"},
    {BondingPriorityBased, "Bonding-PriorityBased"},
    {FastSwitchingPriorityBased, "FastSwitching-PriorityBased"},
}};
}  // namespace

std::string SchRunningModeString(SchRunningMode m) {
  for (const auto& [v, name] : kWireModes) {
    if (v == m) return std::string(name);
  }
  return "LowRTTFirst";
}

std::optional<SchRunningMode> SchRunningModeFromWire(std::string_view name) {
  for (const auto& [v, n] : kWireModes) {
    // The match is exact, so "ecf" gives none.
    if (n == name) return v;
  }
  return std::nullopt;
}

bool SchRunningModeOnWire(SchRunningMode m) {
  for (const auto& [v, n] : kWireModes) {
    if (v == m) return true;
  }
  return false;
}

}  // namespace quic::handshake
