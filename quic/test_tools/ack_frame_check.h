// Consistency checks of what the receive side produces, shared by tests and the simulator.
#pragma once

#include <vector>

#include "base/error.h"
#include "quic/internal/utils/interval_list.h"
#include "quic/internal/wire/ack_frame.h"

namespace quic::ackhandler {

// Writes `f` and parses it back: the frame must be accepted by the parser, keep its largest
// number, obey the range rules, and acknowledge nothing that `f` does not.
base::Error CheckAckFrameValid(const wire::AckFrame& f);

// Ranges lowest first, each Start <= End, disjoint and never adjacent.
bool RangesDisjoint(const std::vector<utils::PacketInterval>& ranges);

}  // namespace quic::ackhandler
