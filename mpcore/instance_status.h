// The status record that ShowConfig answers with: a JSON object with the keys "ready",
// "Gateway", "GatewayList", "Interfaces", "CongestionAlgo" and "CID" in this order, every key
// but "ready" left out when empty, indented with one tab per level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quic/config.h"

namespace corvane::core {

// `quic` may be null (no interfaces, no congestion name); `cid` 0 when no session is pooled.
std::string StatusText(bool ready, const std::vector<std::string>& gateways,
                       const quic::Config* quic, uint64_t cid);

}  // namespace corvane::core
