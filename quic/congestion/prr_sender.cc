/*
 * Tallies one loss episode: a loss restarts the counts and records the bytes in flight, then sends
 * and ACKs add to them.
 */
#include "quic/congestion/prr_sender.h"

namespace quic::congestion {

void PrrSender::OnPacketSent(ByteCount sent) { bytesSentSinceLoss += sent; }

void PrrSender::OnPacketLost(ByteCount prior_in_flight) {
  bytesSentSinceLoss = 0;
  bytesInFlightBeforeLoss = prior_in_flight;
  bytesDeliveredSinceLoss = 0;
  ackCountSinceLoss = 0;
}

void PrrSender::OnPacketAcked(ByteCount acked) {
  bytesDeliveredSinceLoss += acked;
  ackCountSinceLoss++;
}

}  // namespace quic::congestion
