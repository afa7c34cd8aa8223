// The session's statistics samples. The event loop owns the period's ticker (read from the
// process-wide setting when the loop starts), so no task per session is needed: each tick
// builds one Sample from the paths' counters, and the loop's end builds the final one, whose
// close flag is set because the session's context is done by then.
#include "base/log.h"
#include "quic/path.h"
#include "quic/scheduler.h"
#include "quic/session.h"

namespace quic {

void Session::ReportStats() {
  Sample s;
  {
    auto l = pathSet_.Read();
    s.SessionID = connectionID_;
    s.Scheduler = SchMode();
    s.TotalRxBytes = totalRxBytes_.load(std::memory_order_relaxed);
    s.TotalTxBytes = totalTxBytes_.load(std::memory_order_relaxed);
    s.ColTime = clock_.WallNow().UnixSeconds();
    s.CloseFlag = ctx_->IsDone();
    const bool redundant = SchMode() == kRedundantSchPolicy;
    for (const auto& [id, p] : l->paths) {
      PathSampleFacts f;
      f.pathID = id;
      f.sent = p->SentPacketHandler().GetStatistics();
      f.received = p->ReceivedPacketHandler().GetStatistics();
      f.smoothedRTT = p->RTTStats()->SmoothedRTT();
      f.src = p->LocalAddr();
      f.dst = p->Conn().RemoteAddr();
      f.nic = p->NIC();
      f.state = Value(p->State());
      f.lineType = static_cast<uint64_t>(p->LineType());
      s.PathSamples[id] = sampleBuilders_[id].Next(f, redundant);
    }
    // A freed path's previous values go with it.
    std::erase_if(sampleBuilders_, [&l](const auto& e) { return !l->paths.contains(e.first); });
  }
  ReportSample(std::move(s));
}

}  // namespace quic
