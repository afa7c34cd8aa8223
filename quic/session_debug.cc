// The session's debug dumps: reads the facts of its paths, streams and datagram flows under
// their locks, turns them into texts (debug_dumps.h) and logs or returns them. The periodic
// dump is a ticker of the event loop, set up from the environment when the loop starts.
//
// The facts include state only the loop touches (the congestion controllers, the loop's
// counters), so a dump asked for by another task runs on the loop while the caller waits.
#include <tuple>

#include "base/log.h"
#include "base/select.h"
#include "quic/connection.h"
#include "quic/datagram_flows_dump.h"
#include "quic/datagram_flows_map.h"
#include "quic/debug_stats_config.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/path.h"
#include "quic/scheduler.h"
#include "quic/session.h"
#include "quic/stream_framer.h"

namespace quic {

namespace {
// Log texts at debug level; long ones one line at a time.
void LogDumpText(const std::string& text) {
  // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
  // is.
  for (std::string_view piece : SplitDumpText(text)) LOG_DEBUG("%s", piece);
}
}  // namespace

// Copies values into a plain struct, so that the text can be built later without touching the
// path. Call it on the loop, since the congestion state belongs to it; the callers here also hold
// the lock of the path tables.
PathDebugFacts Session::PathFacts(protocol::PathID id, Path& p) const {
  PathDebugFacts f;
  f.pathID = id;
  f.ifName = p.NIC();
  f.priority = p.Priority();
  f.checkLatestRTT = p.CheckLatestRTT();
  f.redundant = p.RedundantPath();
  f.pacing = p.Pacing();
  f.state = Value(p.State());
  f.allowTrackPackets = p.AllowTrackedSentPackets();
  f.timerDeadline = p.TimerDeadline();
  f.timerRead = p.TimerRead();
  f.timerDrain = p.TimerDrain();
  f.timerCnt = p.TimerCount();
  f.ackCnt = p.TimerAckCount();
  f.wufCnt = p.TimerWufCount();
  PathHealth& h = p.Health();
  f.sendPingCnt = h.SendPingCount();
  f.respPingCnt = h.RespPingCount();
  f.pingOkCnt = h.TotalOkCount();
  f.pingContOkCnt = h.ContOkCount();
  f.pingMinRTT = h.PingMinRTT();
  f.disallowed = p.Disallowed();
  f.onAlarmCnt = p.AlarmCount();
  f.conn = base::Sprintf("%v-%v", p.LocalAddr(), p.Conn().RemoteAddr());
  f.connSendErr = p.SendQueue().SendErrStats();
  f.sendQueueBlockCnt = p.SendQueue().BlockStats();
  f.lastActiveTime = p.LastNetworkActivityTime();
  ackhandler::SentPacketHandler& sph = p.SentPacketHandler();
  f.sendAlarmTimeout = sph.GetAlarmTimeout();
  f.lastAckTime = sph.GetLastAckTime();
  // Read once, so both loss fields below come from the same answer.
  const ackhandler::LossTimes lt = sph.GetLossTime();
  f.lastLossTime = lt.lastLossAlarm;
  f.lossTime = lt.lossTime;
  f.lastSentTime = sph.GetLastSendTime();
  f.lastDatagramSentTime = sph.GetLastDatagramSendTime();
  f.lastRetransmittablePacketSentTime = sph.GetLastRetransmittablePacketSendTime();
  const ackhandler::LossRateStats lr = sph.GetLossRateStats();
  // With nothing sent the rate is 0 instead of a division by zero. The cast keeps the fraction: 3
  // lost of 200 sent gives 0.015.
  f.lossRate = lr.latestSend == 0 ? 0 : static_cast<double>(lr.latestLoss) / lr.latestSend;
  f.congestionInfo = sph.GetCongestionInfo();
  f.sent = sph.GetDebugStatistics();
  f.receivedPackets = p.ReceivedPacketHandler().GetStatistics().packets;
  const congestion::RTTStats& r = *p.RTTStats();
  f.rtt.LatestRTT = r.LatestRTT();
  f.rtt.SmoothedRTT = r.SmoothedRTT();
  f.rtt.MeanDeviation = r.MeanDeviation();
  f.rtt.Jitter = r.Jitter();
  f.rtt.LatestSRTT = r.LatestSmoothedRTT();
  f.rtt.LatestMdev = r.LatestMeanDeviation();
  f.rtt.LatestJitter = r.LatestJitter();
  f.rtt.SampleCount = r.LatestSampleCount();
  f.rtt.LatestRecordRTT = r.LatestRecordRTT();
  f.rtt.CongestionMinRTT = r.CongestionMinRTT();
  f.rtt.DebugStats = p.ReceivedPacketHandler().GetDebugStatistics();
  f.rttRanges = r.GetRTTRanges();
  return f;
}

// `l`: the path tables, under their lock.
SessionDebugFacts Session::SessionFacts(const PathSet::Tables& l) const {
  // Takes the locked tables from the caller instead of locking again, so the path lists here match
  // the path facts the caller gathers under the same lock.
  SessionDebugFacts f;
  // The policy that schedules, which the peer's run mode may have replaced.
  f.policy = static_cast<int64_t>(scheduler_->Policy());
  f.lastPathID = scheduler_->LastPathID();
  f.nrSwitches = nrSwitches_;
  f.novalidPath = novalidPath_;
  f.pacingLimitCnt = pacingLimitCnt_;
  f.pathGroups = l.groups.DumpAll();
  f.peerBlocked = peerBlocked_;
  for (const auto& [id, p] : l.paths) f.paths.push_back(id);
  f.enabledPaths.assign(l.enabled.begin(), l.enabled.end());
  for (const SortedPath& sp : l.sorted) f.sortedPaths.push_back(sp.id);
  f.runLoops = runLoops_;
  f.timerDeadline = timer_.Deadline();
  f.timerRead = timer_.HasRead();
  f.timerDrain = timer_.DrainCounter();
  f.pacingTimerCnt = pacingTimerCnt_;
  f.timerCnt = timerCnt_;
  f.sendingSchedCnt = sendingSchedCnt_;
  f.triggerSendCnt = triggerSendCnt_;
  // The two receive counters are atomic and need no ordering, as only their values are shown. The
  // plain counters around them are the reason this must run on the loop.
  f.rcvTotalPackets = rcvTotalPackets_.load(std::memory_order_relaxed);
  f.rcvDropPackets = rcvDropPackets_.load(std::memory_order_relaxed);
  f.triggerRcvCnt = triggerRcvCnt_;
  f.datagramQLen = datagramFlowQueue_->Len();
  f.creationTime = sessionCreationTime_;
  return f;
}

std::string Session::PrintPathStats(bool all, const DumpTimes& t) {
  std::vector<PathDump> dumps;
  SessionDebugFacts sf;
  // Guards the snapshots kept between dumps. It is taken before the lock of the path tables, here
  // and in LogPathStats; the opposite order in one of them could deadlock.
  std::lock_guard d(dumpMu_);
  {
    // The inner block ends this lock once the facts are copied, so building the text does not hold
    // up users of the path tables.
    auto l = pathSet_.Write();
    for (const auto& [id, p] : l->paths) {
      // A path dumped for the first time starts from an empty snapshot, which the index operator
      // creates.
      dumps.push_back(TakePathDump(PathFacts(id, *p), pathDumpSnapshots_[id]));
    }
    // Snapshots of paths that are gone are dropped, or the map would keep growing and a reused ID
    // would start from another path's figures. This reads the tables, so it belongs inside the
    // lock.
    std::erase_if(pathDumpSnapshots_, [&l](const auto& e) { return !l->paths.contains(e.first); });
    sf = SessionFacts(*l);
  }
  std::string text;
  for (const PathDump& pd : dumps) {
    // Quiet paths are left out of the text unless all are wanted, but their dump was still taken
    // above.
    if (all || pd.HasTraffic()) text += PathLine(t, connectionID_, pd);
  }
  // Added even when no path was printed, so the result always holds the session's line.
  text += SessionLine(t, connectionID_, sf, sessionDumpSnapshot_);
  return text;
}

Session::StreamsDump Session::PrintStreams(bool all, const DumpTimes& t) {
  StreamsDump out;
  std::lock_guard d(dumpMu_);
  // Collects the snapshots of the streams met in this walk and replaces the old map at the end.
  std::map<protocol::StreamID, StreamDebugSnapshot> seen;
  (void)streamsMap_->Iterate([&](StreamImpl& s) -> base::Result<bool> {
    const protocol::StreamID id = s.StreamID();
    const StreamImpl::Counters c = s.GetCounters();
    StreamDebugFacts f;
    f.id = id;
    f.writeReqCnt = c.writeReqCnt;
    f.writeNotifyCnt = c.writeNotifyCnt;
    f.writeReqBytes = c.writeReqBytes;
    f.writeOffset = c.writeOffset;
    f.totalWriteBytes = c.totalWriteBytes;
    f.writeDoneCnt = c.writeDoneCnt;
    f.writeChanFailed = c.writeChanFailed;
    f.noSndWindow = c.noSndWindow;
    f.readOffset = c.readOffset;
    f.rcvFrameCount = c.rcvFrameCount;
    f.readChanFailed = c.readChanFailed;
    f.redundant = s.Redundant();
    f.redPaths = c.redPaths;
    f.earlyWriteDoneCnt = c.earlyWriteDoneCnt;
    f.allPthWriteDoneCnt = c.allPthWriteDoneCnt;
    f.redPthBlockCnt = c.redPthBlockCnt;
    f.sorterReadPos = c.sorterReadPos;
    f.sorterFrames = c.sorterFrames;
    f.sorterGaps = c.sorterGaps;
    // Flow-control errors leave the value 0.
    auto& fc = *flowControlManager_;
    f.sendWindow = fc.SendWindowSize(id).value_or(0);
    f.connRemainingWindow = fc.RemainingConnectionWindowSize();
    f.sendWindowOffset = fc.SendWindowOffset(id);
    // ID 0 stands for the connection's own window here, not for a stream.
    f.connSendWindowOffset = fc.SendWindowOffset(0);
    f.bytesSent = fc.GetBytesSent(id).value_or(0);
    f.bytesRetrans = fc.GetBytesRetrans(id).value_or(0);
    f.receiveWindow = fc.GetReceiveWindow(id).value_or(0);
    f.receiveWindowIncrement = fc.GetReceiveWindowIncrement(id).value_or(0);
    const flowcontrol::HighestReceived h = fc.GetHighestReceived(id).value_or({});
    f.highestReceived = h.Stream;
    f.highestReceivedFinal = h.Connection;
    f.bytesRead = fc.GetBytesRead(id).value_or(0);
    f.creationTime = s.CreationTime();
    // The reference points into the new map, so whatever StreamLine writes to the snapshot is
    // there for the next dump. Later insertions do not move entries of a std::map.
    StreamDebugSnapshot& snap = seen[id] = streamDumpSnapshots_[id];  // gone streams drop out
    const std::string line = StreamLine(t, connectionID_, f, snap, all);
    // An empty line means the stream was left out. With five streams of which two give text,
    // `streams` ends at 5 and `printed` at 2.
    if (!line.empty()) ++out.printed;
    out.text += line;
    ++out.streams;
    return true;
  });
  streamDumpSnapshots_ = std::move(seen);
  return out;
}

std::pair<size_t, std::string> Session::PrintDatagramFlows(const DumpTimes& t) {
  FlowsDump d = DumpDatagramFlows(t, connectionID_, *datagramFlowsMap_);
  return {d.flows, std::move(d.text)};
}

std::string Session::TotalsText(const DumpTimes& t, const StreamsDump& s, size_t flows) {
  DumpTotals n;
  n.streams = s.streams;
  n.streamsPrinted = s.printed;
  // One call yields both numbers, so they belong to the same moment.
  std::tie(n.activeStreams, n.streamQueueLen) = streamFramer_->ActiveCounts();
  n.flows = flows;
  return TotalsLine(t, connectionID_, n);
}

// Runs `fn` on the loop, or directly when the caller is the loop or the session has ended, and
// returns only after it has run. Callers can therefore let `fn` write to their local variables.
// Waiting on the loop's own thread would never end, hence the first test.
void Session::OnLoop(const std::function<void()>& fn) {
  if (loopThread_.load() == std::this_thread::get_id() || ctx_->IsDone()) {
    fn();
    return;
  }
  auto done = std::make_shared<base::Latch>();
  // Only the loop ends the context, and after that it runs no more calls: a call still
  // queued then is never run, so running `fn` here cannot overlap it.
  if (!loopCalls_.Send([fn, done] { fn(); done->Close(); }, *ctx_)) {
    fn();
    return;
  }
  base::Select sel(clock_);
  sel.Add(*done);
  // Without the context the wait would hang when the session ends before the loop gets to the
  // call.
  sel.Add(*ctx_);
  (void)sel.Wait();
  // The latch decides, not which event woke the wait: both may be ready, and a second run would
  // repeat the work.
  if (!done->IsClosed()) fn();
}

void Session::PrintStats(bool all) {
  OnLoop([&] { PrintStatsOnLoop(all); });
}

void Session::PrintStatsOnLoop(bool all) {
  // One set of times serves all parts, so their lines refer to the same moment.
  const DumpTimes t(clock_);
  const std::string paths = PrintPathStats(all, t);
  const StreamsDump streams = PrintStreams(all, t);
  const auto [flows, flowText] = PrintDatagramFlows(t);
  // Logging starts only after all facts are gathered, so slow log output does not pull the parts
  // apart in time.
  LogDumpText(paths);
  LogDumpText(streams.text);
  LogDumpText(flowText);
  LOG_DEBUG("%s", TotalsText(t, streams, flows));
}

std::string Session::ExportPathInfos() {
  std::string text;
  // `true` includes the quiet paths too.
  OnLoop([&] { text = PrintPathStats(true, DumpTimes(clock_)); });
  return text;
}

std::string Session::ExportStreamInfos() {
  std::string text;
  OnLoop([&] {
    const DumpTimes t(clock_);
    const StreamsDump streams = PrintStreams(true, t);
    const auto [flows, flowText] = PrintDatagramFlows(t);
    // Streams come first, then the datagram flows, then the totals line.
    text = base::Sprintf("%s\n%s\n", streams.text, flowText) + TotalsText(t, streams, flows);
  });
  return text;
}

void Session::LogPathStats() {
  std::lock_guard d(dumpMu_);
  auto l = pathSet_.Write();
  // Works from the same stored snapshots as PrintPathStats, so the two kinds of dump are not
  // independent of each other.
  std::string text = PathSummaryHead(connectionID_, SessionFacts(*l), sessionDumpSnapshot_);
  for (const auto& [id, p] : l->paths) {
    // Path 0 gets no part of its own, though the session facts in the head still list it.
    if (id == 0) continue;
    text += PathSummaryPart(PathFacts(id, *p), pathDumpSnapshots_[id]);
  }
  // Frees the path tables before logging; the dump mutex stays held until the return.
  l.Unlock();
  LOG_INFO("%s", text);
}

// Runs on the loop already, so it calls the dump steps directly instead of going through OnLoop.
void Session::OnDebugTick(const DebugStatsConfig& c) {
  if (c.pathMode) {
    LogPathStats();
  } else {
    PrintStatsOnLoop(c.keep);
  }
}

}  // namespace quic

namespace quic {

uint64_t Session::RunLoopsForTesting() {
  uint64_t n = 0;
  // The counter is a plain member of the loop, so it is read there.
  OnLoop([&] { n = runLoops_; });
  return n;
}

base::Time Session::LastActivityForTesting(std::optional<protocol::PathID> path) {
  // Stays the zero time when a path is asked for that does not exist.
  base::Time t;
  OnLoop([&] {
    if (!path) {
      t = lastNetworkActivityTime_;
    } else if (auto p = PathByID(*path)) {
      t = p->LastNetworkActivityTime();
    }
  });
  return t;
}

}  // namespace quic
