// The coupled multipath controller: each path runs a Cubic-structured sender (slow start,
// hybrid slow start, recovery and RTO as Cubic, Reno-style decrease), but in congestion
// avoidance its window grows by OLIA's opportunistic linked increases, computed from the
// windows, smoothed RTTs and loss history of every sender of the connection.
//
// The senders of one connection share an OliaGroup. Every operation that reads or writes
// shared OLIA state (ACK, loss, RTO, reset) holds the group's lock, so senders driven by
// different tasks may run at once. The group keeps its senders alive: a closed path's
// sender keeps taking part with its last values, as peers expect.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/congestion/cubic_sender.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

class OliaSender;

// Per-sender OLIA state.
struct Olia {
  ByteCount loss1 = 0;
  ByteCount loss2 = 0;
  ByteCount loss3 = 0;  // bytes acknowledged outside recovery since start or reset
  int64_t epsilonNum = 0;
  uint64_t epsilonDen = 1;
  int64_t sndCwndCnt = 0;  // accumulated increase in 1/1024 packet

  ByteCount SmoothedBytesBetweenLosses() const {
    ByteCount a = loss2 > loss1 ? loss2 - loss1 : 0;
    ByteCount b = loss3 > loss2 ? loss3 - loss2 : 0;
    return a > b ? a : b;
  }
  void Reset() { *this = Olia{}; }
};

// The connection's senders by path ID. Entries are replaced, never removed.
class OliaGroup {
 public:
  void Register(protocol::PathID id, std::shared_ptr<OliaSender> sender);
  size_t Size() const;
  std::shared_ptr<OliaSender> Get(protocol::PathID id) const;

 private:
  friend class OliaSender;
  mutable std::mutex mu_;
  std::map<protocol::PathID, std::shared_ptr<OliaSender>> senders_;  // guarded by mu_
};

class OliaSender final : public CubicSender {
 public:
  OliaSender(std::weak_ptr<OliaGroup> group, base::Clock& clock,
             std::shared_ptr<RTTStats> rtt_stats, PacketNumber initial_window,
             PacketNumber max_window, double outer_gain);

  std::string GetCongestionInfo() const override;
  void OnConnectionMigration() override;
  void OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount bytes_in_flight) override;
  void OnPacketLost(PacketNumber pn, ByteCount lost_bytes, ByteCount bytes_in_flight) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;

  // A copy of this sender's OLIA state, taken under the group lock.
  Olia OliaState() const;
  // Test and simulator hook: replaces the window, threshold and OLIA loss history under the
  // group lock.
  void SetStateForTest(PacketNumber cwnd, PacketNumber ssthresh, ByteCount loss1, ByteCount loss2,
                       ByteCount loss3);

 private:
  PacketNumber CongestionAvoidanceWindow(ByteCount bytes_in_flight) override;
  void OnNotCwndLimited() override {}
  PacketNumber WindowAfterLoss() override;
  void OnAckOutsideRecovery(ByteCount acked_bytes) override { olia_.loss3 += acked_bytes; }
  void ResetGrowthState() override { olia_.Reset(); }

  // Both run under the group lock with the group's senders.
  static void ComputeEpsilons(const std::vector<OliaSender*>& senders);
  PacketNumber WindowAfterAck(unsigned __int128 rate);

  // Holds the group's lock (and keeps the group alive) for one operation.
  struct GroupLock {
    std::shared_ptr<OliaGroup> group;
    std::unique_lock<std::mutex> lock;
  };
  GroupLock Lock() const;

  std::weak_ptr<OliaGroup> group_;
  OliaGroup* lockedGroup_ = nullptr;  // set while an operation holds the group lock
  Olia olia_;
};

// Builds an OLIA sender and registers it in `group` under `id`, replacing an older entry.
std::shared_ptr<OliaSender> NewOliaSender(const std::shared_ptr<OliaGroup>& group,
                                          protocol::PathID id, base::Clock& clock,
                                          std::shared_ptr<RTTStats> rtt_stats,
                                          PacketNumber initial_window, PacketNumber max_window,
                                          double outer_gain);

// a x x >= b x y, exactly (the products need up to 192 bits).
bool MulGreaterEqual(uint64_t a, unsigned __int128 x, uint64_t b, unsigned __int128 y);

}  // namespace quic::congestion
