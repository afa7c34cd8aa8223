/*
 * Copies the delay state and each flow's counters into plain fact structs and leaves the wording
 * to FlowDelayLine and FlowLine. The map is visited twice, each time under its own lock, so the
 * delay line and the flow lines need not show the same instant.
 */
#include "quic/datagram_flows_dump.h"

namespace quic {

FlowsDump DumpDatagramFlows(const DumpTimes& t, protocol::ConnectionID cid, DatagramFlowsMap& m) {
  FlowDelayFacts d;
  // The facts are copied out so that the shared lock is released before Iterate takes the
  // exclusive one; nesting the two would deadlock.
  m.ReadDelayState([&](const DatagramDelayState& s) {
    d.highestSmoothedDelayPath = s.HighestSmoothedDelayPath();
    d.highestSmoothedDelay = s.HighestSmoothedDelay();
    d.smoothedDelay.insert(s.SmoothedDelay().begin(), s.SmoothedDelay().end());
    d.pathLastActiveTime.insert(s.PathLastActiveTime().begin(), s.PathLastActiveTime().end());
  });
  FlowsDump out;
  out.text = FlowDelayLine(t, cid, d);
  (void)m.Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
    const DatagramFlowImpl::Counters c = f.GetCounters();
    const DatagramFlowFrameSorter::Counts q = f.SorterStats();
    FlowDebugFacts ff;
    ff.id = f.FlowID();
    ff.redundant = f.Redundant();
    ff.writeReqCnt = c.writeReqCnt;
    ff.writeReqBytes = c.writeReqBytes;
    ff.writeReqDrop = c.writeReqDrop;
    ff.rcvTotalFrames = c.rcvTotalFrames;
    ff.rcvDupFrames = c.rcvDupFrames;
    ff.rcvReasmOKs = c.rcvReasmOKs;
    ff.rcvDropFrames = c.rcvDropFrames;
    ff.readBytes = c.readBytes;
    ff.sorterExpiry = q.expiryEntries;
    ff.sorterFrames = q.singleFrames;
    ff.sorterReassemblies = q.reassemblies;
    ff.creationTime = f.CreationTime();
    out.text += FlowLine(t, cid, ff);
    ++out.flows;
    return {true, {}};
  });
  return out;
}

}  // namespace quic
