// What the scheduler needs of a path and of its session, as two small roles, so that the
// policies can be built and tested apart from the session that owns the paths.
//
// Who calls when: only the session's event loop, once per packet built. Threads and locks:
// the session hands the scheduler a copy of its enabled-path list (walk order) and of its
// priority-sorted list, taken under its paths lock, and calls the scheduler with that lock
// released. Nothing reached through these roles may take the paths lock for writing, and the
// scheduler itself holds no lock at all, so a role operation that needs the paths read lock
// (the stream queue of redundant streams asks it) can take it without locking twice.
// Lifetime: the session keeps every listed path alive until the call returns.
//
// Units: durations in nanoseconds, byte counts in bytes, bandwidth in bits per second.
#pragma once

#include <cstdint>
#include <span>

#include "base/time.h"
#include "quic/congestion/bandwidth.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/path_state.h"

namespace quic {

// The RTT figures the policies compare.
struct SchedulerRTT {
  base::Duration smoothed;
  base::Duration latest;
  base::Duration latestSmoothed;
  base::Duration meanDeviation;
  base::Duration latestMeanDeviation;
  base::Duration latestRecord;
  base::Duration congestionMin;
  base::Duration maxDelayUntilFailed;
};

inline SchedulerRTT SchedulerRTTFrom(const congestion::RTTStats& s) {
  return SchedulerRTT{s.SmoothedRTT(),      s.LatestRTT(),           s.LatestSmoothedRTT(),
                      s.MeanDeviation(),    s.LatestMeanDeviation(), s.LatestRecordRTT(),
                      s.CongestionMinRTT(), s.MaxDelayUntilFailed()};
}

class SchedulerPath {
 public:
  virtual ~SchedulerPath() = default;

  // Facts.
  virtual protocol::PathID ID() const = 0;
  virtual PathState State() const = 0;
  virtual uint8_t Priority() const = 0;  // lower is preferred
  virtual bool RedundantPath() const = 0;
  virtual bool CheckLatestRTT() const = 0;
  virtual const handshake::CheckPathParams& CheckPathParams() const = 0;
  virtual SchedulerRTT RTT() const = 0;
  virtual int AllowTrackedSentPackets() const = 0;
  // Only the Redundant policy sets it, for redundant paths.
  virtual void SetAllowTrackedSentPackets(int limit) = 0;
  virtual protocol::ByteCount CongestionWindow() const = 0;
  virtual protocol::ByteCount BytesInFlight() const = 0;
  virtual congestion::Bandwidth BandwidthEstimate() const = 0;
  // More sent packets tracked than `limit`.
  virtual bool HasTooManyOutstanding(int limit) const = 0;

  // Send gates: each may count a refusal or note a pacing deadline, so the policies ask
  // exactly the gates their rules name, in that order.
  virtual bool SendingAllowed() = 0;
  virtual bool SendingStreamPacketAllowed() = 0;
  virtual bool RedSendingAllowed() = 0;
  // RedSendingAllowed, and the path's congestion window and pacer let it send now.
  virtual bool RedWindowSendingAllowed() = 0;
  virtual bool SendingDatagramFlowAllowed() = 0;
  // The fast-switching failure alarm; may refresh the path's activity time.
  virtual bool MaybeAlarm() = 0;
};

class SchedulerSession {
 public:
  virtual ~SchedulerSession() = default;

  // Asks the event loop to demote the path, without waiting (a full queue drops the offer).
  virtual void SignalStopSendingPackets(SchedulerPath& path) = 0;
  // One more path switch (the session's nrSwitches).
  virtual void AddSwitch() = 0;
  // ECF's queue: the pending write bytes of every stream, as reported for path 0. Asked with
  // no lock of the scheduler held.
  virtual protocol::ByteCount PendingStreamBytes() = 0;
  // BLEST's window terms. The send window is what flow control still lets the streams with
  // data to write send together; with none, the connection's remaining window.
  virtual protocol::ByteCount SendWindowSize() = 0;
  virtual protocol::ByteCount ConnectionBytesSent() = 0;
  // Fast-switching settings of the parameter manager.
  virtual base::Duration MinSwitchPathRTT() const = 0;
  virtual double SwitchPathTolerance() const = 0;
  virtual bool AutoSwitch() const = 0;
};

// The paths of one call: the enabled paths in the session's walk order (path 0 included while
// it is enabled) and the same paths by ascending priority.
struct SchedulerPaths {
  std::span<SchedulerPath* const> enabled;
  std::span<SchedulerPath* const> prioritySorted;
};

}  // namespace quic
