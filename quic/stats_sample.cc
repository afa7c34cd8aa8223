/*
 * Turns a path's running counters into per-period figures and hands finished samples to one
 * process-wide handler. PathSampleBuilder::Next subtracts the counters it kept from the current
 * ones, feeds some of the differences to LossRatio, then keeps the current ones for the next call.
 * Handler and interval share one mutex-guarded registry, written by registration and read by
 * reporting.
 */
#include "quic/stats_sample.h"

#include <cmath>
#include <mutex>

#include "base/log.h"

namespace quic {

namespace {
struct Registry {
  std::mutex mu;
  std::shared_ptr<SampleHandler> handler;
  base::Duration interval = base::kSecond;
};
// Created on first use and never deleted, so a thread still reporting while static objects are
// destroyed finds a live mutex.
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

base::Error RegisterSampleHandler(std::shared_ptr<SampleHandler> handler, int seconds) {
  if (seconds <= 0) {
    return base::Errorf("sample interval must be a positive number of seconds, not %d", seconds);
  }
  Registry& r = TheRegistry();
  {
    std::lock_guard<std::mutex> l(r.mu);
    // A null handler is accepted: later samples are dropped, yet the interval still changes.
    r.handler = std::move(handler);
    r.interval = base::Duration::Seconds(seconds);
  }
  LOG_INFO("Set Sample interval: %d second", seconds);
  return {};
}

base::Duration SampleReportInterval() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  return r.interval;
}

void ReportSample(Sample sample) {
  // This reference keeps the handler alive if another thread replaces it meanwhile, and calling it
  // after the unlock lets it use the registry without deadlock.
  std::shared_ptr<SampleHandler> h;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    h = r.handler;
  }
  if (h) h->ReportSample(std::move(sample));
}

float LossRatio(uint64_t losses, uint64_t retransmissions, uint64_t txPackets,
                uint64_t txDgPackets, bool redundant) {
  // In floats a zero divisor gives NaN or infinity instead of trapping. Datagrams must not exceed
  // packets, or the unsigned difference wraps and the ratio drops to almost 0.
  const float lost = redundant ? static_cast<float>(retransmissions) /
                                     static_cast<float>(txPackets - txDgPackets)
                               : static_cast<float>(losses) / static_cast<float>(txPackets);
  if (std::isnan(lost)) return 0;
  return lost > 1 ? 1.0f : lost;
}

PathSample PathSampleBuilder::Next(const PathSampleFacts& f, bool redundant) {
  const auto& s = f.sent;
  const auto& r = f.received;
  PathSample p;
  p.PathID = f.pathID;
  p.RxPackets = r.packets - lastReceived_.packets;
  p.TxPackets = s.packets - lastSent_.packets;
  p.RxBytes = r.traffics - lastReceived_.traffics;
  p.TxBytes = s.traffics - lastSent_.traffics;
  p.RxDgPackets = r.datagramPackets - lastReceived_.datagramPackets;
  p.TxDgPackets = s.datagramPackets - lastSent_.datagramPackets;
  p.RxDgBytes = r.datagramTraffics - lastReceived_.datagramTraffics;
  p.TxDgBytes = s.datagramTraffics - lastSent_.datagramTraffics;
  p.RxStPackets = r.streamPackets - lastReceived_.streamPackets;
  p.TxStPackets = s.streamPackets - lastSent_.streamPackets;
  p.RxStBytes = r.streamTraffics - lastReceived_.streamTraffics;
  p.TxStBytes = s.streamTraffics - lastSent_.streamTraffics;
  p.Lost = LossRatio(s.losses - lastSent_.losses, s.retransmissions - lastSent_.retransmissions,
                     p.TxPackets, p.TxDgPackets, redundant);
  p.RTT = f.smoothedRTT.Nanos() / 1000000;
  p.TotalRxBytes = r.traffics;
  p.TotalTxBytes = s.traffics;
  p.Src = f.src;
  p.Dst = f.dst;
  p.Nic = f.nic;
  p.State = f.state;
  p.LineType = f.lineType;
  // Must come last: the differences above need the old counters.
  lastSent_ = s;
  lastReceived_ = r;
  return p;
}

}  // namespace quic
