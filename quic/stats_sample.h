// Statistics samples: each session reports, at a process-wide period, one Sample with the
// per-path traffic since its previous sample to the receiver the control plane registers at
// start-up. A path keeps the counters of its previous sample, so every figure is a delta.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/format.h"
#include "base/net/ip.h"
#include "base/time.h"
#include "quic/ackhandler/received_packet_handler.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// The scheduler policy number whose loss ratio counts retransmissions.
inline constexpr int64_t kRedundantSchPolicy = 255;

struct PathSample {
  uint8_t PathID = 0;
  uint64_t RxPackets = 0, TxPackets = 0, RxBytes = 0, TxBytes = 0;
  uint64_t RxDgPackets = 0, TxDgPackets = 0, RxDgBytes = 0, TxDgBytes = 0;
  uint64_t RxStPackets = 0, TxStPackets = 0, RxStBytes = 0, TxStBytes = 0;
  float Lost = 0;   // loss ratio of the period, 0 to 1
  int64_t RTT = 0;  // smoothed, whole milliseconds
  uint64_t TotalRxBytes = 0, TotalTxBytes = 0;
  base::net::UDPAddr Src, Dst;
  std::string Nic;
  int64_t State = 0;
  uint64_t LineType = 0;
};
BASE_GO_RECORD(PathSample, PathID, RxPackets, TxPackets, RxBytes, TxBytes, RxDgPackets,
               TxDgPackets, RxDgBytes, TxDgBytes, RxStPackets, TxStPackets, RxStBytes, TxStBytes,
               Lost, RTT, TotalRxBytes, TotalTxBytes, Src, Dst, Nic, State, LineType)

struct Sample {
  uint64_t SessionID = 0;
  int64_t Scheduler = 0;  // the policy number
  uint64_t TotalRxBytes = 0, TotalTxBytes = 0;
  std::unordered_map<uint8_t, PathSample> PathSamples;
  int64_t ColTime = 0;  // Unix seconds
  bool CloseFlag = false;
};

// Implemented by the control plane; must not wait.
class SampleHandler {
 public:
  virtual ~SampleHandler() = default;
  virtual void ReportSample(Sample sample) = 0;
};

// Sessions started afterwards report to `handler` every `seconds` s (running ones keep their
// period). `seconds` must be positive; otherwise nothing changes and the error says why.
base::Error RegisterSampleHandler(std::shared_ptr<SampleHandler> handler, int seconds);
// 1 s until a handler is registered.
base::Duration SampleReportInterval();
// Hands the sample to the registered handler; without one it is dropped.
void ReportSample(Sample sample);

// What a sample reads of one path, taken under the session's paths lock.
struct PathSampleFacts {
  protocol::PathID pathID = 0;
  ackhandler::SentStatistics sent;
  ackhandler::ReceiveStatistics received;
  base::Duration smoothedRTT;
  base::net::UDPAddr src, dst;
  std::string nic;
  int64_t state = 0;
  uint64_t lineType = 0;
};

// One per path, from its creation: the counters of the previous sample.
class PathSampleBuilder {
 public:
  // The path's sample since the previous call; `redundant` is the session's policy 255.
  PathSample Next(const PathSampleFacts& facts, bool redundant);

 private:
  ackhandler::SentStatistics lastSent_;
  ackhandler::ReceiveStatistics lastReceived_;
};

// Δlosses / ΔTx, or under Redundant Δretransmissions / (ΔTx − ΔTxDg), in 32-bit floats; above
// 1 is 1, not a number is 0.
float LossRatio(uint64_t losses, uint64_t retransmissions, uint64_t txPackets,
                uint64_t txDgPackets, bool redundant);

}  // namespace quic
