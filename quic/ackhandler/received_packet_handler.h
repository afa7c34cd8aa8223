// Per-path record of received packets: decides when an ACK is due and builds the path's
// ACK and CLOSE_PATH frames. Counts received packets and bytes by kind.
//
// Driven from the session's event loop (packet processing and the sending pass), one call at
// a time; not locked. The counters of GetStatistics and GetDebugStatistics are relaxed
// atomics, so statistics tasks on other threads may read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/ackhandler/received_packet_history.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/close_path_frame.h"

namespace quic::ackhandler {

// Kind of a received packet, from its first frame. Any other value is neither.
inline constexpr uint8_t kPacketKindStream = 0;
inline constexpr uint8_t kPacketKindDatagram = 1;
inline constexpr uint8_t kPacketKindOther = 255;

// The longest an ACK is delayed.
inline constexpr base::Duration kAckSendDelay = base::Duration::Milliseconds(25);

inline constexpr const char* kInvalidPacketNumberText =
    "ReceivedPacketHandler: Invalid packet number";

struct DebugReceiveStats {
  uint64_t PacketHistory = 0;  // number of ranges
  uint64_t OutstandingCnt = 0;
  protocol::PacketNumber LowerLimit = 0;
  protocol::PacketNumber LargestObserved = 0;
};

// Counters in the order GetStatistics gives them. Byte counts are the sizes passed in.
struct ReceiveStatistics {
  uint64_t packets = 0;
  uint64_t traffics = 0;
  uint64_t datagramPackets = 0;
  uint64_t datagramTraffics = 0;
  uint64_t streamPackets = 0;
  uint64_t streamTraffics = 0;
};

class ReceivedPacketHandler {
 public:
  virtual ~ReceivedPacketHandler() = default;
  // The ACK due at the clock's now, or null. Taking it resets the ACK state.
  virtual std::shared_ptr<wire::AckFrame> GetAckFrame() = 0;
  // As GetAckFrame, due at `now`: the send pass's reading, shared by the packet's other steps.
  virtual std::shared_ptr<wire::AckFrame> GetAckFrame(base::Time now) = 0;
  // When a delayed ACK falls due; the zero time when none is pending.
  virtual base::Time GetAlarmTimeout() const = 0;
  // What the path received, for its CLOSE_PATH; null with an empty history.
  virtual std::shared_ptr<wire::ClosePathFrame> GetClosePathFrame() const = 0;
  virtual DebugReceiveStats GetDebugStatistics() const = 0;
  virtual ReceiveStatistics GetStatistics() const = 0;
  // A packet the path does not acknowledge. Always succeeds.
  virtual base::Error ReceivedDatagramPacket(protocol::ByteCount size, uint8_t kind) = 0;
  // Fails only for packet number 0.
  virtual base::Error ReceivedPacket(protocol::PacketNumber pn, protocol::ByteCount size,
                                     bool has_retransmittable_frame, uint8_t kind) = 0;
  // Forgets every number up to and including `pn` and records none of them again.
  virtual void SetLowerLimit(protocol::PacketNumber pn) = 0;
  // Whether a packet with number `pn` was received already or is at or below the lower limit:
  // a replay, whose frames and activity count once. It is still handed to ReceivedPacket, so
  // the ACK covers it.
  virtual bool IsDuplicate(protocol::PacketNumber pn) const = 0;
};

// `rtt_stats` is the path's; only its minimum RTT is read. Times come from `clock`.
std::unique_ptr<ReceivedPacketHandler> NewReceivedPacketHandler(
    base::Clock& clock, std::shared_ptr<congestion::RTTStats> rtt_stats);

}  // namespace quic::ackhandler
