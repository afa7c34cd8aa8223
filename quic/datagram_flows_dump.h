// The datagram-flow part of a session's debug dump: the flows map's delay state, then one
// line per open flow with its counters and its sorter's queue lengths.
#pragma once

#include <string>

#include "quic/datagram_flows_map.h"
#include "quic/debug_dumps.h"

namespace quic {

struct FlowsDump {
  size_t flows = 0;
  std::string text;
};

// On the event loop (the map's walk takes its lock).
FlowsDump DumpDatagramFlows(const DumpTimes& t, protocol::ConnectionID cid, DatagramFlowsMap& m);

}  // namespace quic
