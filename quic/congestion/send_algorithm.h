// What every congestion controller offers the path's sent-packet handler.
//
// A controller belongs to one path and is driven by the tasks that send on the path and
// process its ACKs, one operation at a time; it is not safe for concurrent use. Times are
// monotonic instants from the controller's injected clock or passed in by the caller; byte
// counts are bytes, rates bits per second.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"
#include "quic/congestion/congestion_options.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

class HybridSlowStart;
class CongestionEvent;

class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;

  virtual Bandwidth BandwidthEstimate() const = 0;
  // Drops per-packet sampling state when the path is freed; the controller is not used after.
  virtual void FreeBandwidthSampler() = 0;
  // One-line debug description.
  virtual std::string GetCongestionInfo() const = 0;
  // The window the handler enforces, in bytes.
  virtual ByteCount GetCongestionWindow() const = 0;
  // The pacer's budget at `now` is at least one datagram.
  virtual bool HasPacingBudget(base::Time now) const = 0;
  // Hybrid slow-start check, after the largest acknowledged packet's RTT sample.
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnConnectionMigration() = 0;
  // Per-packet ACK and loss (not used with a controller that offers CongestionEvent).
  virtual void OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount bytes_in_flight) = 0;
  virtual void OnPacketLost(PacketNumber pn, ByteCount lost_bytes, ByteCount bytes_in_flight) = 0;
  // `bytes_in_flight` already counts this packet. True when it carries retransmittable data.
  virtual bool OnPacketSent(base::Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // Smoothed RTT + 4 x mean deviation; 0 before the first sample.
  virtual base::Duration RetransmissionDelay() const = 0;
  virtual void SetFromConfig(const CongestionOptions& options) = 0;
  virtual void SetNumEmulatedConnections(int n) = 0;
  virtual void SetSlowStartLargeReduction(bool enabled) = 0;
  virtual base::Duration SmoothedRTT() const = 0;
  // Earliest next send; the zero time means at once.
  virtual base::Time TimeUntilSend(ByteCount bytes_in_flight) const = 0;

  // The batched interface when the controller offers it (BBR), else null.
  virtual CongestionEvent* AsCongestionEvent() { return nullptr; }
};

class SendAlgorithmWithDebugInfo : public SendAlgorithm {
 public:
  // Null for BBR.
  virtual const congestion::HybridSlowStart* HybridSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual float RenoBeta() const = 0;
  // In packets; 0 for BBR.
  virtual PacketNumber SlowstartThreshold() const = 0;
};

// Batched ACK and loss reporting. A controller that offers it gets every ACK or loss batch
// through it once and never through OnPacketAcked / OnPacketLost.
class CongestionEvent {
 public:
  virtual ~CongestionEvent() = default;
  // `prior_in_flight` is the bytes in flight before the event; the acked packets are in
  // ascending packet-number order.
  virtual void OnCongestionEvent(ByteCount prior_in_flight, base::Time event_time,
                                 const std::vector<protocol::Packet>& acked,
                                 const std::vector<protocol::Packet>& lost) = 0;
};

// The path's configured outer window gain as a 1024-scaled integer: the integer part of
// g x 1024; a result of 0 (and a negative or NaN g) becomes the default 1280.
uint64_t OuterGain(double g);

// Smoothed RTT + 4 x mean deviation of `rtt`, or 0 without a smoothed RTT.
class RTTStats;
base::Duration RetransmissionDelayOf(const RTTStats& rtt);

}  // namespace quic::congestion
