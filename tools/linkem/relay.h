// The emulator's relay: datagrams to the listen address go to the target through the "up"
// direction, replies come back through "down". Each client source gets its own upstream socket,
// so the target still tells the client's paths apart. One thread, one poll loop; datagrams wait
// in a time-ordered line until they are due, bounded in count.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/net/ip.h"
#include "tools/linkem/link_model.h"

namespace linkem {

struct RelayConfig {
  base::net::UDPAddr listen;
  base::net::UDPAddr target;
  DirectionConfig up, down;
  uint64_t seed = 1;
  base::Duration duration;  // 0: until a signal
  size_t maxWaiting = 65536;  // datagrams held in the delay line, both directions together
  size_t maxClients = 64;
};

// Runs until SIGINT/SIGTERM or the duration; prints the counters as one JSON line on stdout on
// SIGUSR1 and at the end.
base::Error RunRelay(const RelayConfig& cfg);

std::string CountersJSON(const DirectionCounters& up, const DirectionCounters& down,
                         const LatenessHistogram& lateness);

}  // namespace linkem
