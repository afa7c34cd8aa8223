// Scripted stand-ins for the scheduler's roles, for its tests and the schedcheck tool: every
// fact is a plain field, every gate answers a field and counts how often it was asked.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "quic/scheduler_path.h"

namespace quic {

class FakeSchedulerPath : public SchedulerPath {
 public:
  explicit FakeSchedulerPath(protocol::PathID id, PathState state = PathState::kOk)
      : id(id), state(state) {
    // Loose limits, so a test states only the facts it is about.
    params.MaxRttDisableAggregation = base::Duration::Seconds(10);
    rtt.maxDelayUntilFailed = base::Duration::Seconds(10);
  }

  // The same figure for the smoothed, latest and windowed smoothed RTT.
  FakeSchedulerPath& SetRTT(base::Duration d) {
    rtt.smoothed = rtt.latest = rtt.latestSmoothed = d;
    return *this;
  }

  protocol::PathID id;
  PathState state;
  uint8_t priority = 64;
  bool redundant = false;
  bool checkLatestRTT = false;
  handshake::CheckPathParams params;
  SchedulerRTT rtt;
  int allowTracked = 2500;
  protocol::ByteCount cwnd = 32 * 1460;
  protocol::ByteCount inflight = 0;
  congestion::Bandwidth bandwidth = 0;
  bool tooManyOutstanding = false;

  bool sendingAllowed = true;
  bool streamAllowed = true;
  bool redAllowed = true;
  bool redWindowAllowed = true;
  bool datagramAllowed = true;
  bool alarm = false;

  // How often each gate was asked.
  int sendingAsked = 0, streamAsked = 0, redAsked = 0, datagramAsked = 0, alarmAsked = 0,
      redWindowAsked = 0;

  protocol::PathID ID() const override { return id; }
  PathState State() const override { return state; }
  uint8_t Priority() const override { return priority; }
  bool RedundantPath() const override { return redundant; }
  bool CheckLatestRTT() const override { return checkLatestRTT; }
  const handshake::CheckPathParams& CheckPathParams() const override { return params; }
  SchedulerRTT RTT() const override { return rtt; }
  int AllowTrackedSentPackets() const override { return allowTracked; }
  void SetAllowTrackedSentPackets(int limit) override { allowTracked = limit; }
  protocol::ByteCount CongestionWindow() const override { return cwnd; }
  protocol::ByteCount BytesInFlight() const override { return inflight; }
  congestion::Bandwidth BandwidthEstimate() const override { return bandwidth; }
  bool HasTooManyOutstanding(int) const override { return tooManyOutstanding; }
  bool SendingAllowed() override { return ++sendingAsked, sendingAllowed; }
  bool SendingStreamPacketAllowed() override { return ++streamAsked, streamAllowed; }
  bool RedSendingAllowed() override { return ++redAsked, redAllowed; }
  bool RedWindowSendingAllowed() override { return ++redWindowAsked, redWindowAllowed; }
  bool SendingDatagramFlowAllowed() override { return ++datagramAsked, datagramAllowed; }
  bool MaybeAlarm() override { return ++alarmAsked, alarm; }
};

class FakeSchedulerSession : public SchedulerSession {
 public:
  std::vector<protocol::PathID> stopOffers;
  int switches = 0;
  protocol::ByteCount pendingStreamBytes = 0;
  std::function<void()> onPendingStreamBytes;  // runs inside PendingStreamBytes
  protocol::ByteCount remainingWindow = 1 << 20;
  protocol::ByteCount connectionBytesSent = 0;
  base::Duration minSwitchPathRTT;
  double switchPathTolerance = 0;
  bool autoSwitch = false;

  void SignalStopSendingPackets(SchedulerPath& p) override { stopOffers.push_back(p.ID()); }
  void AddSwitch() override { ++switches; }
  protocol::ByteCount PendingStreamBytes() override {
    if (onPendingStreamBytes) onPendingStreamBytes();
    return pendingStreamBytes;
  }
  protocol::ByteCount SendWindowSize() override { return remainingWindow; }
  protocol::ByteCount ConnectionBytesSent() override { return connectionBytesSent; }
  base::Duration MinSwitchPathRTT() const override { return minSwitchPathRTT; }
  double SwitchPathTolerance() const override { return switchPathTolerance; }
  bool AutoSwitch() const override { return autoSwitch; }
};

// A set of fake paths in walk order, with the priority-sorted view the session would keep.
class FakeSchedulerPaths {
 public:
  FakeSchedulerPath& Add(protocol::PathID id, PathState state = PathState::kOk) {
    store_.push_back(std::make_unique<FakeSchedulerPath>(id, state));
    return *store_.back();
  }
  FakeSchedulerPath& operator[](size_t i) { return *store_[i]; }
  size_t size() const { return store_.size(); }
  // Valid until the next call or a new path.
  SchedulerPaths View() {
    enabled_.clear();
    for (auto& p : store_) enabled_.push_back(p.get());
    sorted_.clear();
    for (auto& p : store_) {
      if (p->id != 0) sorted_.push_back(p.get());
    }
    std::stable_sort(sorted_.begin(), sorted_.end(), [](SchedulerPath* a, SchedulerPath* b) {
      return a->Priority() < b->Priority();
    });
    return SchedulerPaths{enabled_, sorted_};
  }

 private:
  std::vector<std::unique_ptr<FakeSchedulerPath>> store_;
  std::vector<SchedulerPath*> enabled_, sorted_;
};

}  // namespace quic
