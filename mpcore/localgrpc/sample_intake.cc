/*
 * Takes samples from any thread into a bounded queue, from which one consumer task moves them into
 * a table holding the latest sample of each session. A query then sums that table per interface
 * name, under the same mutex the consumer takes to store. Reporters touch only the queue, so a
 * slow query delays the consumer but not them.
 */
#include "mpcore/localgrpc/sample_intake.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace corvane::localgrpc {

std::map<std::string, PathFlowStat> AggregatePathFlowStatistics(
    const std::unordered_map<uint64_t, quic::Sample>& table, int64_t intervalSeconds) {
  std::map<std::string, PathFlowStat> out;
  for (const auto& [sid, sample] : table) {
    for (const auto& [pid, p] : sample.PathSamples) {
      std::string key = p.Nic;
      if (key.empty()) {
        key = "default";
      } else {
        // Every path has a name on this platform, so the line would come once per path and
        // call; it stays for the front end's log readers but below the default level.
        LOG_DEBUG("[MpCoreService] GetPathFlowStatistics error: windows report nic is not null, NIC %+s",
                  p.Nic);
      }
      // Creating the entry before the state check is what lists an interface whose paths are all
      // too weak to count.
      PathFlowStat& s = out[key];
      s.Nic = key;
      if (p.State < kCountedPathState) continue;
      // A closed session adds to the totals and the state only, so its last period does not keep
      // showing up as current traffic in later queries.
      if (!sample.CloseFlag) {
        s.RxPackets += p.RxPackets;
        s.TxPackets += p.TxPackets;
        s.RxBytes += p.RxBytes;
        s.TxBytes += p.TxBytes;
        // Holds a sum of loss times packets until the division below: 100 packets at 0.1 and 300
        // at 0.5 give 160, and 160 / 400 is 0.4.
        s.Lost += static_cast<float>(p.TxPackets) * p.Lost;
        s.Rtt = std::max(s.Rtt, p.RTT);
      }
      s.TotalRxBytes += p.TotalRxBytes;
      s.TotalTxBytes += p.TotalTxBytes;
      s.State = std::max(s.State, p.State);
    }
  }
  const float interval = static_cast<float>(intervalSeconds);
  for (auto& [key, s] : out) {
    // With nothing sent the sum is left as it is, which avoids 0 / 0 turning the ratio into NaN.
    if (s.TxPackets != 0) s.Lost /= static_cast<float>(s.TxPackets);
    s.RxRate = static_cast<float>(s.RxBytes) * 8.0f / interval;
    s.TxRate = static_cast<float>(s.TxBytes) * 8.0f / interval;
  }
  return out;
}

SampleIntake::SampleIntake(int64_t intervalSeconds, bool startConsumer)
    : interval_(intervalSeconds) {
  if (startConsumer) StartConsumer();
}

void SampleIntake::StartConsumer() {
  // The check makes a second call harmless: one consumer at most runs per intake.
  if (!consumer_.Joinable()) consumer_ = base::Spawn("grpc-samples", [this] { consume(); });
}

SampleIntake::~SampleIntake() {
  // Closing must come before the join, because the consumer ends only when Recv yields nothing;
  // the join in turn keeps the members alive while it still uses them.
  queue_.Close();
  consumer_.Join();
}

bool SampleIntake::ReportSample(quic::Sample sample) {
  if (sample.SessionID == 0 || sample.PathSamples.empty()) return false;
  if (queue_.TrySend(sample)) return true;
  LOG_WARN("sample channel is full, drop sample: %v", sample.SessionID);
  return false;
}

void SampleIntake::consume() {
  while (auto s = queue_.Recv()) {
    LOG_INFO("[MpCoreService] handleSample, sessionID: %x", s->SessionID);
    std::lock_guard<std::mutex> l(mu_);
    uint64_t sid = s->SessionID;
    table_[sid] = std::move(*s);
    // Counts samples, not sessions, so it goes on rising when a newer sample replaces an older
    // one.
    ++stored_;
  }
}

std::map<std::string, PathFlowStat> SampleIntake::GetPathFlowStatistics() {
  std::lock_guard<std::mutex> l(mu_);
  auto out = AggregatePathFlowStatistics(table_, interval_);
  LOG_INFO("[MpCoreService] GetPathFlowStatistics: %+v", out);
  return out;
}

uint64_t SampleIntake::Stored() const {
  std::lock_guard<std::mutex> l(mu_);
  return stored_;
}

}  // namespace corvane::localgrpc
