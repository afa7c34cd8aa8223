// The texts of a session's debug dumps: one line per path, one for the session, one per
// stream, one per datagram flow, the totals line and the one-line path summary.
//
// The builders here are plain functions of fact records that the session fills under its
// locks, so every text can be checked for a fixed state without a network. Each dump kind
// moves the same per-path and per-stream snapshots, so a delta covers the time since the last
// dump of any kind. Values print in Go's forms (durations "25.3ms", maps in key order,
// records "{Field:v ...}"), and times in local time of day "15:04:05.000000".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/time.h"
#include "quic/ackhandler/received_packet_handler.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {
BASE_GO_RECORD(DebugReceiveStats, PacketHistory, OutstandingCnt, LowerLimit, LargestObserved)
}  // namespace quic::ackhandler

namespace quic {

// Prints the session clock's times as local wall-clock text, anchored at one dump moment.
class DumpTimes {
 public:
  DumpTimes(base::Time now, base::WallTime wallNow) : now_(now), wallNow_(wallNow) {}
  explicit DumpTimes(const base::Clock& c) : DumpTimes(c.Now(), c.WallNow()) {}
  base::Time Now() const { return now_; }
  // "15:04:05.000000"; the zero (unset) time prints as Go's zero time does.
  std::string TimeOfDay(base::Time t) const;
  // "2006-01-02 15:04:05.000000".
  std::string DateTime(base::Time t) const;

 private:
  base::Time now_;
  base::WallTime wallNow_;
};

// The received side of a path line, printed as a record.
struct RecvDebugStats {
  uint64_t Packets = 0;
  base::Duration LatestRTT, SmoothedRTT, MeanDeviation, Jitter, LatestSRTT, LatestMdev,
      LatestJitter;
  uint64_t SampleCount = 0;
  base::Duration LatestRecordRTT, CongestionMinRTT;
  ackhandler::DebugReceiveStats DebugStats;
};
BASE_GO_RECORD(RecvDebugStats, Packets, LatestRTT, SmoothedRTT, MeanDeviation, Jitter, LatestSRTT,
               LatestMdev, LatestJitter, SampleCount, LatestRecordRTT, CongestionMinRTT,
               DebugStats)

// What the path dumps read of one path: current values, not deltas.
struct PathDebugFacts {
  protocol::PathID pathID = 0;
  std::string ifName;
  uint8_t priority = 0;
  bool checkLatestRTT = false, redundant = false, pacing = true;
  int64_t state = 0;
  int64_t allowTrackPackets = 0;
  // The path timer.
  base::Time timerDeadline;
  bool timerRead = false;
  uint64_t timerDrain = 0, timerCnt = 0, timerCnt1 = 0, ackCnt = 0, wufCnt = 0, onAlarmCnt = 0;
  // Pings.
  uint64_t sendPingCnt = 0, pingOkCnt = 0, pingContOkCnt = 0, respPingCnt = 0;
  base::Duration pingMinRTT;
  // The connection: "local-remote", write errors, send-queue drops.
  std::string conn;
  uint64_t connSendErr = 0, sendQueueBlockCnt = 0, disallowed = 0;
  base::Time lastActiveTime, sendAlarmTimeout, lastAckTime, lastLossTime, lossTime, lastSentTime,
      lastDatagramSentTime, lastRetransmittablePacketSentTime;
  double lossRate = 0;
  std::string congestionInfo;
  ackhandler::DebugSentPacket sent;
  uint64_t receivedPackets = 0;
  // The RTT statistics, with Packets left 0.
  RecvDebugStats rtt;
  congestion::RTTRanges rttRanges{};
};

// A path's values at the previous dump.
struct PathDebugSnapshot {
  ackhandler::DebugSentPacket sent;
  uint64_t receivedPackets = 0;
};

// One path's dump: its facts with the sent and received deltas since the snapshot.
struct PathDump {
  PathDebugFacts facts;
  ackhandler::DebugSentPacket sentDelta;
  RecvDebugStats recv;
  bool HasTraffic() const { return sentDelta.Packets != 0 || recv.Packets != 0; }
};

// The dump of `f` since `snap`; moves the snapshot to the current values.
PathDump TakePathDump(const PathDebugFacts& f, PathDebugSnapshot& snap);
std::string PathLine(const DumpTimes& t, protocol::ConnectionID cid, const PathDump& d);

// What the session line reads of the session.
struct SessionDebugFacts {
  int64_t policy = 0;
  protocol::PathID lastPathID = 0;
  uint64_t nrSwitches = 0;
  bool peerBlocked = false;
  std::vector<protocol::PathID> paths, enabledPaths, sortedPaths;
  uint64_t runLoops = 0;
  base::Time timerDeadline;
  bool timerRead = false;
  uint64_t pacingTimerCnt = 0, timerDrain = 0, timerCnt = 0, novalidPath = 0,
           pacingLimitCnt = 0, datagramQLen = 0, sendingSchedCnt = 0, triggerSendCnt = 0,
           rcvTotalPackets = 0, rcvDropPackets = 0, triggerRcvCnt = 0;
  std::string pathGroups;
  base::Time creationTime;
};

// The session counters at the previous dump.
struct SessionDebugSnapshot {
  uint64_t lastNrSwitches = 0;
  uint64_t lastNovalidPath = 0;
};

// Both advance the snapshot.
std::string SessionLine(const DumpTimes& t, protocol::ConnectionID cid, const SessionDebugFacts& f,
                        SessionDebugSnapshot& snap);
// The start of the one-line summary.
std::string PathSummaryHead(protocol::ConnectionID cid, const SessionDebugFacts& f,
                            SessionDebugSnapshot& snap);
// One path's part of the summary, or nothing when it neither sent nor received since the
// snapshot (which then stays).
std::string PathSummaryPart(const PathDebugFacts& f, PathDebugSnapshot& snap);

// What a stream line reads of one stream.
struct StreamDebugFacts {
  protocol::StreamID id = 0;
  bool redundant = false;
  std::map<protocol::PathID, bool> redPaths;
  uint64_t writeReqCnt = 0, writeNotifyCnt = 0, writeReqBytes = 0, writeOffset = 0,
           totalWriteBytes = 0;
  uint64_t sendWindow = 0, connRemainingWindow = 0, sendWindowOffset = 0, connSendWindowOffset = 0;
  uint64_t bytesSent = 0, bytesRetrans = 0;
  uint64_t earlyWriteDoneCnt = 0, redPthBlockCnt = 0, allPthWriteDoneCnt = 0, writeDoneCnt = 0,
           writeChanFailed = 0, noSndWindow = 0;
  uint64_t receiveWindow = 0, receiveWindowIncrement = 0, highestReceived = 0,
           highestReceivedFinal = 0;
  uint64_t sorterReadPos = 0, readOffset = 0, bytesRead = 0, rcvFrameCount = 0,
           readChanFailed = 0, sorterFrames = 0, sorterGaps = 0;
  base::Time creationTime;
};

struct StreamDebugSnapshot {
  uint64_t lastWriteOffset = 0;
  uint64_t lastReadOffset = 0;
};

// The stream's line when `all` is set or its offsets moved since the snapshot (then moved);
// otherwise empty.
std::string StreamLine(const DumpTimes& t, protocol::ConnectionID cid, const StreamDebugFacts& f,
                       StreamDebugSnapshot& snap, bool all);

// The flows map's delay state.
struct FlowDelayFacts {
  protocol::PathID highestSmoothedDelayPath = 0;
  float highestSmoothedDelay = 0;
  std::map<protocol::PathID, float> smoothedDelay;
  std::map<protocol::PathID, base::Time> pathLastActiveTime;
};
std::string FlowDelayLine(const DumpTimes& t, protocol::ConnectionID cid, const FlowDelayFacts& f);

struct FlowDebugFacts {
  uint32_t id = 0;
  bool redundant = false;
  uint64_t writeReqCnt = 0, writeReqBytes = 0, writeReqDrop = 0;
  uint64_t rcvTotalFrames = 0, rcvDupFrames = 0, rcvReasmOKs = 0, rcvDropFrames = 0, readBytes = 0;
  uint64_t sorterExpiry = 0, sorterFrames = 0, sorterReassemblies = 0;
  base::Time creationTime;
};
std::string FlowLine(const DumpTimes& t, protocol::ConnectionID cid, const FlowDebugFacts& f);

struct DumpTotals {
  uint64_t streams = 0, streamsPrinted = 0, activeStreams = 0, streamQueueLen = 0, flows = 0;
};
std::string TotalsLine(const DumpTimes& t, protocol::ConnectionID cid, const DumpTotals& n);

// The printed name of a scheduler policy number.
std::string PolicyText(int64_t policy);

}  // namespace quic
