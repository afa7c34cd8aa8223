// Delivery-rate sampling for BBR: remembers, per outstanding retransmittable packet, what had
// been sent, acknowledged and lost when it went out, and turns each acknowledgement into a
// rate sample (the lower of the send and the ack rate) with an RTT and an app-limited mark.
#pragma once

#include "base/time.h"
#include "quic/congestion/bandwidth.h"
#include "quic/congestion/connection_states.h"

namespace quic::congestion {

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  base::Duration rtt = base::Duration::Max();  // infinite when there is no sample
  SendTimeState stateAtSend;
};

class BandwidthSampler {
 public:
  void OnPacketSent(base::Time sent_time, PacketNumber pn, ByteCount bytes,
                    ByteCount bytes_in_flight, bool has_retransmittable_data);
  BandwidthSample OnPacketAcked(base::Time ack_time, PacketNumber pn);
  SendTimeState OnPacketLost(PacketNumber pn);
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
  }
  void RemoveObsoletePackets(PacketNumber least_unacked) {
    connectionStats_.RemoveBelow(least_unacked);
  }
  // Drops every per-packet record.
  void Free() { connectionStats_.Clear(); }

  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  PacketNumber LastSendPacket() const { return lastSendPacket_; }
  size_t TrackedPackets() const { return connectionStats_.Size(); }

 private:
  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  base::Time lastAckedPacketSentTime_;
  base::Time lastAckedPacketAckTime_;
  PacketNumber lastSendPacket_ = 0;
  bool isAppLimited_ = true;
  PacketNumber endOfAppLimitedPhase_ = 0;
  ConnectionStates connectionStats_;
};

}  // namespace quic::congestion
