// Proportional-rate-reduction counters of a loss episode. Nothing decides on them: the
// packet-counting senders keep them as part of their state for the debug dumps.
#pragma once

#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

struct PrrSender {
  ByteCount bytesSentSinceLoss = 0;
  ByteCount bytesDeliveredSinceLoss = 0;
  ByteCount ackCountSinceLoss = 0;
  ByteCount bytesInFlightBeforeLoss = 0;

  void OnPacketSent(ByteCount sent);
  // A loss starts a new episode counted from the bytes in flight before it.
  void OnPacketLost(ByteCount prior_in_flight);
  void OnPacketAcked(ByteCount acked);
};

}  // namespace quic::congestion
