// Delivery-rate samples for BBR: each sent packet keeps the totals sent and acknowledged at
// its send; its ACK yields the smaller of the send rate and the ACK rate over the interval
// since then, marked app-limited when the sender had nothing to send, so a sample never
// claims more than the path delivered.
#include "quic/congestion/bandwidth_sampler.h"

namespace quic::congestion {

void BandwidthSampler::OnPacketSent(base::Time sent_time, PacketNumber pn, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool has_retransmittable_data) {
  lastSendPacket_ = pn;
  if (!has_retransmittable_data) return;
  totalBytesSent_ += bytes;
  if (bytes_in_flight == 0) {
    // Nothing outstanding: the next delivery interval starts with this packet.
    lastAckedPacketAckTime_ = sent_time;
    lastAckedPacketSentTime_ = sent_time;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  ConnectionStateOnSentPacket s;
  s.packetNumber = pn;
  s.sendTime = sent_time;
  s.size = bytes;
  s.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  s.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  s.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  s.sendTimeState = {true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_};
  connectionStats_.Insert(s);
}

BandwidthSample BandwidthSampler::OnPacketAcked(base::Time ack_time, PacketNumber pn) {
  const ConnectionStateOnSentPacket* found = connectionStats_.Get(pn);
  if (found == nullptr) return BandwidthSample{};
  const ConnectionStateOnSentPacket e = *found;
  connectionStats_.Remove(pn);

  totalBytesAcked_ += e.size;
  totalBytesSentAtLastAckedPacket_ = e.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = e.sendTime;
  lastAckedPacketAckTime_ = ack_time;
  if (isAppLimited_ && pn > endOfAppLimitedPhase_) isAppLimited_ = false;

  BandwidthSample out;
  out.stateAtSend = e.sendTimeState;
  if (e.lastAckedPacketSentTime.IsZero()) return out;

  Bandwidth send_rate = kInfiniteBandwidth;
  if (e.sendTime.After(e.lastAckedPacketSentTime)) {
    send_rate =
        BandwidthFromDelta(e.sendTimeState.totalBytesSent - e.totalBytesSentAtLastAckedPacket,
                           e.sendTime - e.lastAckedPacketSentTime);
  }
  if (!ack_time.After(e.lastAckedPacketAckTime)) return out;
  Bandwidth ack_rate = BandwidthFromDelta(totalBytesAcked_ - e.sendTimeState.totalBytesAcked,
                                          ack_time - e.lastAckedPacketAckTime);
  out.bandwidth = send_rate < ack_rate ? send_rate : ack_rate;
  out.rtt = ack_time - e.sendTime;
  out.stateAtSend.isValid = true;
  return out;
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber pn) {
  const ConnectionStateOnSentPacket* found = connectionStats_.Get(pn);
  if (found == nullptr) return SendTimeState{};
  SendTimeState state = found->sendTimeState;
  totalBytesLost_ += found->size;
  connectionStats_.Remove(pn);
  return state;
}

}  // namespace quic::congestion
