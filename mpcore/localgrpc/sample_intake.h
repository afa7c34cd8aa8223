// The sample intake of the control API: every multipath session's periodic statistics Sample
// arrives here (from the QUIC layer's statistics tasks, never waiting), a consumer task keeps
// the last one per session, and getPathFlowStatistics turns the table into per-interface
// figures.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "quic/stats_sample.h"

namespace corvane::localgrpc {

// One network interface's traffic over every accelerated connection, as getPathFlowStatistics
// sends it. Rates are bits per second; counts are those of the last sample period.
struct PathFlowStat {
  std::string Nic;
  uint64_t RxPackets = 0, TxPackets = 0, RxBytes = 0, TxBytes = 0;
  float Lost = 0;   // loss ratio weighted by sent packets
  int64_t Rtt = 0;  // largest smoothed RTT of the counted paths, ms
  uint64_t TotalRxBytes = 0, TotalTxBytes = 0;
  float RxRate = 0, TxRate = 0;
  int64_t State = -2;  // best path state; -2 when no path was counted
};
BASE_GO_RECORD(PathFlowStat, Nic, RxPackets, TxPackets, RxBytes, TxBytes, Lost, Rtt, TotalRxBytes,
               TotalTxBytes, RxRate, TxRate, State)

// Paths below this state are listed but not counted.
inline constexpr int64_t kCountedPathState = 60;

// Per-interface figures from the last sample of each session. `intervalSeconds` must be
// positive. All arithmetic on the loss ratio and the rates is 32-bit float.
std::map<std::string, PathFlowStat> AggregatePathFlowStatistics(
    const std::unordered_map<uint64_t, quic::Sample>& table, int64_t intervalSeconds);

class SampleIntake {
 public:
  static constexpr size_t kQueueSize = 1000;

  // `intervalSeconds` must be positive. Without `startConsumer` nothing is stored until
  // StartConsumer (tests fill the queue first).
  explicit SampleIntake(int64_t intervalSeconds, bool startConsumer = true);
  void StartConsumer();
  // Stops the consumer; samples still queued are dropped.
  ~SampleIntake();
  SampleIntake(const SampleIntake&) = delete;
  SampleIntake& operator=(const SampleIntake&) = delete;

  // Never waits: a sample without session ID or paths is ignored, one that finds the queue
  // full is dropped with a warning. False when it was not queued.
  bool ReportSample(quic::Sample sample);

  // The figures of every stored sample, computed under the table lock.
  std::map<std::string, PathFlowStat> GetPathFlowStatistics();

  int64_t Interval() const { return interval_; }
  // Samples stored so far (for tests: the consumer has caught up once this reaches a count).
  uint64_t Stored() const;

 private:
  void consume();

  const int64_t interval_;
  base::Chan<quic::Sample> queue_{kQueueSize};
  mutable std::mutex mu_;  // guards table_ and stored_
  std::unordered_map<uint64_t, quic::Sample> table_;
  uint64_t stored_ = 0;
  base::Task consumer_;
};

// The SampleHandler the QUIC layer calls; holds the intake it feeds.
class sampleHandler : public quic::SampleHandler {
 public:
  explicit sampleHandler(std::shared_ptr<SampleIntake> intake) : intake_(std::move(intake)) {}
  void ReportSample(quic::Sample sample) override { intake_->ReportSample(std::move(sample)); }

 private:
  std::shared_ptr<SampleIntake> intake_;
};

}  // namespace corvane::localgrpc
