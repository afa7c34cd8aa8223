// The client's public address as probe servers see it: "PING" to each server 10 ms apart;
// the first non-empty answer (up to a TAB) from one of the probed addresses within 3 s wins.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace corvane::register_ {

// The built-in probe list, or the CORVANE_PONG_SERVERS setting.
std::vector<std::string> BuiltinPongServers();

// "" when nothing usable came back in time.
std::string DetectPublicIP(const std::vector<std::string>& pongServers, base::Clock& clock);

}  // namespace corvane::register_
