/*
 * Formats counters and times of sessions, paths, streams and flows as lines of text. Path and
 * session functions also take a snapshot left by the previous call: they print how far certain
 * counters grew since then and overwrite it, so each call uses up its interval. SessionLine and
 * PathSummaryHead write the same snapshot fields, so calls of both on one snapshot divide the
 * growth between them. StreamLine uses its snapshot only to skip idle streams, and the flow and
 * totals lines keep no state. PathLine prints what TakePathDump returned.
 */
#include "quic/debug_dumps.h"

#include <ctime>

#include "quic/sch_policy.h"

namespace quic {

namespace {
// Local calendar fields and microseconds of a wall time.
struct LocalParts {
  struct tm tm {};
  int64_t micros = 0;
};
LocalParts Local(base::WallTime w) {
  LocalParts p;
  const int64_t secs = w.UnixSeconds();
  // Takes off the whole seconds, then cuts nanoseconds down to microseconds: 5.123456789 s gives
  // 123456.
  p.micros = (w.UnixNanos() - secs * 1000000000) / 1000;
  const time_t tt = static_cast<time_t>(secs);
  // localtime_r fills the caller's struct, where localtime would use a buffer shared by all
  // threads.
  localtime_r(&tt, &p.tm);
  return p;
}
}  // namespace

std::string DumpTimes::TimeOfDay(base::Time t) const {
  // A zero time means unset and gets a fixed text; converting it would print a meaningless clock
  // time.
  if (t.IsZero()) return "00:00:00.000000";
  // A base::Time is turned into wall time by its distance from now_: two seconds before now_
  // prints as two seconds before wallNow_. Both must therefore stand for the same moment.
  const LocalParts p = Local(wallNow_ + (t - now_));
  return base::Sprintf("%02d:%02d:%02d.%06d", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.micros);
}

std::string DumpTimes::DateTime(base::Time t) const {
  if (t.IsZero()) return "0001-01-01 00:00:00.000000";
  const LocalParts p = Local(wallNow_ + (t - now_));
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000-01.
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                       p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.micros);
}

std::string PolicyText(int64_t policy) { return ToString(static_cast<SchPolicy>(policy)); }

// Takes the growth since the last dump and moves the snapshot on. With 120 packets now and 100 in
// the snapshot, the dump holds 20, and a second call with the same facts holds 0.
PathDump TakePathDump(const PathDebugFacts& f, PathDebugSnapshot& snap) {
  PathDump d;
  d.facts = f;
  // Starts as a full copy; only the fields subtracted below become growth, the others keep their
  // current values.
  d.sentDelta = f.sent;
  d.sentDelta.Packets -= snap.sent.Packets;
  d.sentDelta.Traffics -= snap.sent.Traffics;
  d.sentDelta.DatagramPackets -= snap.sent.DatagramPackets;
  d.sentDelta.Retransmissions -= snap.sent.Retransmissions;
  d.sentDelta.Losses -= snap.sent.Losses;
  d.sentDelta.CongestionLimits -= snap.sent.CongestionLimits;
  d.recv = f.rtt;
  // recv carries the RTT figures as they stand, but its packet count is replaced by the growth.
  d.recv.Packets = f.receivedPackets - snap.receivedPackets;
  // Must come after the subtractions, which need the old values.
  snap.sent = f.sent;
  snap.receivedPackets = f.receivedPackets;
  return d;
}

std::string PathLine(const DumpTimes& t, protocol::ConnectionID cid, const PathDump& d) {
  const PathDebugFacts& f = d.facts;
  const ackhandler::DebugSentPacket& s = d.sentDelta;
  // Growth comes from s, current levels such as bytes in flight and queue lengths from f.sent. The
  // arguments are matched to the format by position, so a new field has to go into both at the
  // same place.
  return base::Sprintf(
      "[%v] CID %x PathID %d ifName:%v prio:%d checkLatestRTT:%v redundant:%v state:%v conn %v "
      "sendErr %d; pacing:%v allowTrackPkts:%d sent %d/%d datagram %d retrans %d lost %d "
      "(%0.4f); %s, inflight %d cwnd %d congested %d, retansqueue %d historys %d reinject %d, rto "
      "%d tlp %d; Rcv:%+v; Ping:(req %v ok %v contOk %d resp %v minRTT %v); timer(Deadline:%v "
      "Read:%v Drain:%d Fired[%v %v] Ack:%v Wuf:%v Alarm:%d); lastActive %v lastAck %v "
      "lossTime[%v %v] alarm %v lastSendTime %v;\n",
      t.TimeOfDay(t.Now()), cid, f.pathID, f.ifName, f.priority, f.checkLatestRTT, f.redundant,
      f.state, f.conn, f.connSendErr, f.pacing, f.allowTrackPackets, s.Traffics, s.Packets,
      s.DatagramPackets, s.Retransmissions, s.Losses, f.lossRate, f.congestionInfo,
      f.sent.BytesInFlight, f.sent.CongestionWindows, s.CongestionLimits, f.sent.RetansQueueLen,
      f.sent.HistoryPackets, f.sent.ReinjectPackets, f.sent.RtoCount, f.sent.TlpCount, d.recv,
      f.sendPingCnt, f.pingOkCnt, f.pingContOkCnt, f.respPingCnt, f.pingMinRTT,
      t.TimeOfDay(f.timerDeadline), f.timerRead, f.timerDrain, f.timerCnt, f.timerCnt1, f.ackCnt,
      f.wufCnt, f.onAlarmCnt, t.TimeOfDay(f.lastActiveTime), t.TimeOfDay(f.lastAckTime),
      t.TimeOfDay(f.lastLossTime), t.TimeOfDay(f.lossTime), t.TimeOfDay(f.sendAlarmTimeout),
      t.TimeOfDay(f.lastSentTime));
}

std::string SessionLine(const DumpTimes& t, protocol::ConnectionID cid, const SessionDebugFacts& f,
                        SessionDebugSnapshot& snap) {
  // Switches are printed as growth and total, 3(12) when the count went from 9 to 12; for
  // NoPathAvailable only the growth appears.
  std::string s = base::Sprintf(
      "\n[%v] CID %x Scheduler:%v lastPathID:%d nrSwitches:%d(%d) PeerBlocked:%v; Paths:%v "
      "EnabledPaths:%v SortedPaths:%v RunLoops:%d Timer(Deadline:%v Read:%v Pacing:%d Drain:%d "
      "Fired:%d); NoPathAvailable %d PacingLimit %d; DatagramQLen %d TriggerSend(%d %d) "
      "Receive(total:%d drop:%d rcv:%d); PathGroups:map[%s]; CreateTime:%v\n",
      t.TimeOfDay(t.Now()), cid, PolicyText(f.policy), f.lastPathID,
      f.nrSwitches - snap.lastNrSwitches, f.nrSwitches, f.peerBlocked, f.paths, f.enabledPaths,
      f.sortedPaths, f.runLoops, t.TimeOfDay(f.timerDeadline), f.timerRead, f.pacingTimerCnt,
      f.timerDrain, f.timerCnt, f.novalidPath - snap.lastNovalidPath, f.pacingLimitCnt,
      f.datagramQLen, f.sendingSchedCnt, f.triggerSendCnt, f.rcvTotalPackets, f.rcvDropPackets,
      f.triggerRcvCnt, f.pathGroups, t.DateTime(f.creationTime));
  // Moved on only after the text is built, since the arguments above still read the old values.
  snap.lastNovalidPath = f.novalidPath;
  snap.lastNrSwitches = f.nrSwitches;
  return s;
}

std::string PathSummaryHead(protocol::ConnectionID cid, const SessionDebugFacts& f,
                            SessionDebugSnapshot& snap) {
  // Worked out first because the snapshot is overwritten before the text is built.
  const uint64_t novalid = f.novalidPath - snap.lastNovalidPath;
  const uint64_t switches = f.nrSwitches - snap.lastNrSwitches;
  snap.lastNovalidPath = f.novalidPath;
  snap.lastNrSwitches = f.nrSwitches;
  // The text has no line end, so the path parts can follow on the same line.
  return base::Sprintf(
      "| CID %x Scheduler:%v lastPathID:%d nrSwitches:%d(%d) NoPathAvailable:%d PacingLimit:%d "
      "RX(total:%d drop:%d rcv:%d); ",
      cid, PolicyText(f.policy), f.lastPathID, switches, f.nrSwitches, novalid, f.pacingLimitCnt,
      f.rcvTotalPackets, f.rcvDropPackets, f.triggerRcvCnt);
}

std::string PathSummaryPart(const PathDebugFacts& f, PathDebugSnapshot& snap) {
  // A path with no packet in or out since the last dump gives an empty string and leaves the
  // snapshot alone. A loss counted meanwhile is not dropped: it shows up in the next part that is
  // printed. The test must precede TakePathDump, which would make both sides equal.
  if (f.receivedPackets == snap.receivedPackets && f.sent.Packets == snap.sent.Packets) return {};
  const PathDump d = TakePathDump(f, snap);
  const RecvDebugStats& r = f.rtt;
  // The p/s figures are plain growth since the last dump, so they are rates only if the caller
  // dumps once a second. The bracketed totals are running counts from f.
  return base::Sprintf(
      "| PathID %d ifname:%s state:%v rtt:%v srtt:[%v %v] mdev:[%v %v] jitter:[%v %v] ranges:%v; "
      "RX:%dp/s total(%d); TX:%dp/s dg:%d loss:%d retran:%d total(%d/%d loss:%d) disallowd:%d "
      "blocked:%d; ",
      f.pathID, f.ifName, f.state, r.LatestRTT, r.SmoothedRTT, r.LatestSRTT, r.MeanDeviation,
      r.LatestMdev, r.Jitter, r.LatestJitter, f.rttRanges, d.recv.Packets, f.receivedPackets,
      d.sentDelta.Packets, d.sentDelta.DatagramPackets, d.sentDelta.Losses,
      d.sentDelta.Retransmissions, f.sent.DatagramPackets, f.sent.Packets, f.sent.Losses,
      f.disallowed, f.sendQueueBlockCnt);
}

std::string StreamLine(const DumpTimes& t, protocol::ConnectionID cid, const StreamDebugFacts& f,
                       StreamDebugSnapshot& snap, bool all) {
  // Only the two offsets decide whether a stream is idle; a change in retransmitted bytes alone
  // does not print it. With all set, the line is printed regardless and the snapshot still moves
  // on.
  if (!all && f.writeOffset == snap.lastWriteOffset && f.readOffset == snap.lastReadOffset) {
    return {};
  }
  snap.lastWriteOffset = f.writeOffset;
  snap.lastReadOffset = f.readOffset;
  // These are running values, not growth, so skipped dumps lose nothing.
  return base::Sprintf(
      "[%v] CID %x StreamID %d: Red:%v; Paths:%v; write req(%d %d) bytes(%d %d/%d) swnd %d "
      "connwnd %d swndOff %d connwndOff %d sent %d retrans %d done(%d %d %d %d,%d) noSwnd %d; "
      "rwndOff %d rwndInc %d highRecv(%d %d) read(%d %d %d,%d %d) frameQueue(%d,%d); "
      "createTime:%v\n",
      t.TimeOfDay(t.Now()), cid, f.id, f.redundant, f.redPaths, f.writeReqCnt, f.writeNotifyCnt,
      f.writeReqBytes, f.writeOffset, f.totalWriteBytes, f.sendWindow, f.connRemainingWindow,
      f.sendWindowOffset, f.connSendWindowOffset, f.bytesSent, f.bytesRetrans,
      f.earlyWriteDoneCnt, f.redPthBlockCnt, f.allPthWriteDoneCnt, f.writeDoneCnt,
      f.writeChanFailed, f.noSndWindow, f.receiveWindow, f.receiveWindowIncrement,
      f.highestReceived, f.highestReceivedFinal, f.sorterReadPos, f.readOffset, f.bytesRead,
      f.rcvFrameCount, f.readChanFailed, f.sorterFrames, f.sorterGaps, t.DateTime(f.creationTime));
}

std::string FlowDelayLine(const DumpTimes& t, protocol::ConnectionID cid, const FlowDelayFacts& f) {
  // The times are turned into text first, so the map prints as dates; std::map also lists them by
  // path ID.
  std::map<protocol::PathID, std::string> active;
  for (const auto& [id, at] : f.pathLastActiveTime) active[id] = t.DateTime(at);
  return base::Sprintf("[%v] CID %x DatagramFlow hdelayPathID: %d hdelay: %f delay: %+v atime: %+v\n",
                       t.TimeOfDay(t.Now()), cid, f.highestSmoothedDelayPath,
                       f.highestSmoothedDelay, f.smoothedDelay, active);
}

std::string FlowLine(const DumpTimes& t, protocol::ConnectionID cid, const FlowDebugFacts& f) {
  // Prints running totals and changes nothing, so it can be called at any time without affecting
  // another line.
  return base::Sprintf(
      "[%v] CID %x DatagramFlowID %d: Red:%v; Send(req %d bytes %d drop %d) Rcv(total %d dup %d "
      "reasmOks %d drop %d bytes %d qlen(%d %d %d)); createTime:%v\n",
      t.TimeOfDay(t.Now()), cid, f.id, f.redundant, f.writeReqCnt, f.writeReqBytes, f.writeReqDrop,
      f.rcvTotalFrames, f.rcvDupFrames, f.rcvReasmOKs, f.rcvDropFrames, f.readBytes, f.sorterExpiry,
      f.sorterFrames, f.sorterReassemblies, t.DateTime(f.creationTime));
}

// Counts nothing itself: the caller fills in the totals beforehand, including the number shown as
// HasDataStreams.
std::string TotalsLine(const DumpTimes& t, protocol::ConnectionID cid, const DumpTotals& n) {
  return base::Sprintf(
      "[%v] CID %x TotalStreams:%d HasDataStreams:%d ActiveStreams(%d %d); TotalDatagramFlows %d;\n",
      t.TimeOfDay(t.Now()), cid, n.streams, n.streamsPrinted, n.activeStreams, n.streamQueueLen,
      n.flows);
}

}  // namespace quic
