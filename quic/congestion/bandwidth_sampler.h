// Delivery-rate sampling for BBR: remembers, per outstanding retransmittable packet, what had
// been sent, acknowledged and lost when it went out, and turns each acknowledgement into a
// rate sample (the lower of the send and the ack rate) with an RTT and an app-limited mark.
#pragma once

#include <unordered_map>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"

namespace quic::congestion {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  bool operator==(const SendTimeState&) const = default;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  base::Duration rtt = base::Duration::Max();  // infinite when there is no sample
  SendTimeState stateAtSend;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packetNumber = 0;
  base::Time sendTime;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  base::Time lastAckedPacketSentTime;
  base::Time lastAckedPacketAckTime;
  SendTimeState sendTimeState;
};

// Per-packet records keyed by packet number.
class ConnectionStates {
 public:
  // Adds the record unless one for its packet number exists; false then.
  bool Insert(const ConnectionStateOnSentPacket& s) {
    return map_.emplace(s.packetNumber, s).second;
  }
  const ConnectionStateOnSentPacket* Get(PacketNumber pn) const {
    auto it = map_.find(pn);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool Remove(PacketNumber pn) { return map_.erase(pn) > 0; }
  void RemoveBelow(PacketNumber pn) {
    std::erase_if(map_, [&](auto& e) { return e.first < pn; });
  }
  size_t Size() const { return map_.size(); }
  void Clear() { map_ = {}; }

 private:
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> map_;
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
