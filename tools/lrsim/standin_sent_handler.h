// A small loss-recovery sender used by the simulator while the library's own sent-packet
// handler is not built: ACK processing, time-threshold loss detection and a retransmission
// time-out, driving the real congestion controllers through the same interface.
#pragma once

#include <memory>
#include <string>

#include "quic/ackhandler/sent_packet_handler.h"

namespace lrsim {

std::unique_ptr<quic::ackhandler::SentPacketHandler> NewStandInSentHandler(
    std::shared_ptr<quic::congestion::RTTStats> rtt,
    std::shared_ptr<quic::congestion::SendAlgorithmWithDebugInfo> ready, const std::string& cc,
    base::Clock& clock, std::function<uint64_t()> random);

}  // namespace lrsim
