// Bytes that received datagram data may hold in memory before the application reads it: the
// messages waiting for Read or for their release time, and the pieces of messages still being
// put together. Each flow keeps its own limits; a budget of this kind, shared by all flows of a
// session, bounds their sum, so a peer that sends and never lets the data be read (or never
// completes a message) costs the session a fixed amount. Data past a limit is dropped and
// counted, as a full queue drops it. Safe from any task.
#pragma once

#include <cstddef>

#include "quic/shared_budget.h"

namespace quic {

// Per flow: messages waiting to be read (a reader that falls a second behind a 100 Mbit/s
// flow of long messages, in their pooled buffers), and pieces of incomplete messages.
inline constexpr size_t kDatagramFlowUnreadBytes = 24 << 20;
inline constexpr size_t kDatagramFlowReassemblyBytes = 4 << 20;
// Per session, both kinds over all flows.
inline constexpr size_t kDatagramSessionReceiveBytes = 32 << 20;
// What one held message or piece costs beside its buffer (queue slot, map node, frame).
inline constexpr size_t kDatagramHeldOverhead = 128;

using DatagramReceiveBudget = SharedBudget;

}  // namespace quic
