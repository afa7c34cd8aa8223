// --control-upstream: a command-5 stream's bytes after its header go to another server and its
// answers come back, so the client's conversation can be held with a reference server.
#pragma once

#include <string>

#include "base/net/conn.h"

namespace gwcontrol {

// Dials `hostport` and relays until both directions end; closes `c`. A failed dial is logged
// ("control upstream %s: %v") and closes `c` alone.
void PipeControlUpstream(base::net::Conn& c, const std::string& hostport);

}  // namespace gwcontrol
