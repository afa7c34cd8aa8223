// The gateway's datagram side: echoes every message of every flow a client opens (with the
// echo time stamped into workload messages), and a fault that names peer flow IDs the client
// never asked for, to show the client's cap on peer-opened flows.
#pragma once

#include <memory>
#include <string>

#include "quic/session.h"

namespace mpq {

// Accepts the client's flows until the session ends; one echo task per flow.
void ServeDatagramFlows(std::shared_ptr<quic::Session> s);

// "rising": one message each on flows 2, 4, 6, ... (every one opens a flow at the client);
// "high": one message on flow 2^24 - 2. Ends with the session or after the last ID.
bool IsFlowIDFault(const std::string& mode);
void RunFlowIDFault(std::shared_ptr<quic::Session> s, const std::string& mode);

}  // namespace mpq
