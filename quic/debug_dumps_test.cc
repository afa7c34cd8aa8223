// The dump texts for one fixed state: golden strings, the same texts from Go's fmt and time
// packages (tests/stats/dump_reference.go), and the snapshot rules shared by the dumps.
#include "quic/debug_dumps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "base/bytes.h"
#include "quic/test_tools/oracle.h"

namespace quic {
namespace {

using base::Duration;
// The texts print the connection ID in hex, so this one shows as "CID 1234abcd5678".
constexpr protocol::ConnectionID kCID = 0x1234abcd5678;
constexpr Duration Ms(int64_t n) { return Duration::Milliseconds(n); }
constexpr Duration Us(int64_t n) { return Duration::Microseconds(n); }

// Times print in local time: a zone off UTC by a half hour shows that they do.
class DebugDumpsTest : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again, so the change reaches every local time built after
  // it. The fixture's members exist before this runs, which does no harm: DumpTimes only stores
  // its two moments and converts them when a text is built.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. An unset TZ stays distinct from an empty one, so TearDown can restore either.
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
  }
  void TearDown() override {
    if (oldTZ_) {
      setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this second call the C library could keep the test's zone for later tests in the
    // same process.
    tzset();
  }

  // The dump moment: 2026-12-15 09:05:03.000120 UTC, at 1000 s on the session clock.
  const base::Time now_ = base::Time::FromNanos(1000LL * 1000000000);
  // Built from now_, so it must be declared after it. The extra 120000 ns are 120 µs, which print
  // as ".000120" and show that the fraction keeps its leading zeros. In the test's zone, 09:05:03
  // UTC becomes 14:35:03.
  const DumpTimes times_{now_, base::WallTime::FromUnixNanos(1797325503LL * 1000000000 + 120000)};

  // Times are set as offsets from now_, so the expected text follows by addition: the deadline 5
  // ms ahead prints as 14:35:03.005120. Fields left out keep their defaults and show how unset
  // values print, such as lossTime as 00:00:00.000000 and LatestJitter as 0s.
  PathDebugFacts Path1() const {
    PathDebugFacts f;
    f.pathID = 1;
    f.ifName = "eth1";
    f.priority = 2;
    f.checkLatestRTT = true;
    f.state = 100;
    f.allowTrackPackets = 2500;
    f.timerDeadline = now_ + Ms(5);
    f.timerRead = true;
    f.timerDrain = 9;
    f.timerCnt = 120;
    f.ackCnt = 40;
    f.onAlarmCnt = 3;
    f.sendPingCnt = 5;
    f.pingOkCnt = 4;
    f.pingContOkCnt = 2;
    f.respPingCnt = 6;
    f.pingMinRTT = Us(19800);
    f.conn = "10.0.0.2:40000-192.0.2.1:443";
    f.connSendErr = 1;
    f.sendQueueBlockCnt = 6;
    f.lastActiveTime = now_ - Ms(2);
    f.lastAckTime = now_ - Ms(3);
    f.sendAlarmTimeout = now_ + Ms(200);
    f.lastSentTime = now_ - Ms(1);
    // Printed as given, not worked out from the deltas, which would be 8 lost of 1000 sent, or
    // 0.008.
    f.lossRate = 0.0083;
    f.congestionInfo = "cubic cwnd:32000";
    ackhandler::DebugSentPacket& s = f.sent;
    s.Packets = 1200;
    s.Traffics = 1500000;
    s.DatagramPackets = 30;
    s.Retransmissions = 12;
    s.Losses = 10;
    s.RtoCount = 1;
    s.TlpCount = 2;
    // From here the counters mix two kinds: in-flight bytes, window and queue lengths print as
    // they stand, while CongestionLimits prints as the change since the snapshot, 7 - 3 = 4.
    s.BytesInFlight = 14520;
    s.CongestionLimits = 7;
    s.CongestionWindows = 32000;
    s.RetansQueueLen = 3;
    s.HistoryPackets = 40;
    s.TrackedPackets = 43;
    s.ReinjectPackets = 5;
    f.receivedPackets = 800;
    // Packets stays 0 here; TakePathDump supplies the received delta. The durations are picked to
    // cross units: 625 µs prints as "625µs", 25300 µs as "25.3ms" and 60 s as "1m0s".
    RecvDebugStats& r = f.rtt;
    r.LatestRTT = Us(25300);
    r.SmoothedRTT = Ms(24);
    r.MeanDeviation = Us(1500);
    r.Jitter = Us(625);
    r.LatestSRTT = Us(24500);
    r.LatestMdev = Us(1200);
    r.SampleCount = 17;
    r.LatestRecordRTT = Duration::Seconds(60);
    r.CongestionMinRTT = Ms(20);
    // In field order: PacketHistory, OutstandingCnt, LowerLimit, LargestObserved.
    r.DebugStats = {3, 1, 100, 899};
    f.rttRanges = {0, 3, 40, 900, 50, 7, 0, 0};
    return f;
  }
  // The previous dump of path 1.
  static PathDebugSnapshot Path1Snapshot() {
    // Subtracted from Path1, these give the numbers in the golden path line: packets 1200 - 200 =
    // 1000, bytes 1500000 - 250000 = 1250000, datagrams 20, retransmissions 10, losses 8 and
    // received packets 800 - 300 = 500.
    PathDebugSnapshot s;
    s.sent.Packets = 200;
    s.sent.Traffics = 250000;
    s.sent.DatagramPackets = 10;
    s.sent.Retransmissions = 2;
    s.sent.Losses = 2;
    s.sent.CongestionLimits = 3;
    s.receivedPackets = 300;
    return s;
  }
  SessionDebugFacts Session() const {
    SessionDebugFacts f;
    f.policy = 3;
    f.lastPathID = 1;
    f.nrSwitches = 9;
    f.paths = {0, 1, 2};
    f.enabledPaths = {1, 2};
    // Deliberately not ascending: the path lists print in the order they hold, so this must come
    // out as [2 1].
    f.sortedPaths = {2, 1};
    f.runLoops = 5000;
    f.timerDeadline = now_ + Ms(25);
    f.pacingTimerCnt = 11;
    f.timerDrain = 2;
    f.timerCnt = 300;
    f.novalidPath = 7;
    f.pacingLimitCnt = 4;
    f.sendingSchedCnt = 100;
    f.triggerSendCnt = 4900;
    f.rcvTotalPackets = 900;
    f.rcvDropPackets = 1;
    f.triggerRcvCnt = 800;
    // The session line wraps this text in "map[" and "]", so only the inside is given.
    f.pathGroups = "1:[1 2]";
    f.creationTime = now_ - Duration::Seconds(90);
    return f;
  }
  // The numbers agree with each other, as a real stream's would: the send window is 81920 - 65536
  // = 16384, and the 70000 bytes sent are the 65536 written plus 4464 retransmitted. Keep these
  // sums when changing a value.
  StreamDebugFacts Stream5() const {
    StreamDebugFacts f;
    f.id = 5;
    f.redundant = true;
    // Listed out of order on purpose; the text must show path 1 before path 2.
    f.redPaths = {{2, false}, {1, true}};
    f.writeReqCnt = 12;
    f.writeNotifyCnt = 11;
    f.writeReqBytes = f.writeOffset = f.totalWriteBytes = 65536;
    f.sendWindow = 16384;
    f.connRemainingWindow = 131072;
    f.sendWindowOffset = 81920;
    f.connSendWindowOffset = 262144;
    f.bytesSent = 70000;
    f.bytesRetrans = 4464;
    f.earlyWriteDoneCnt = 1;
    f.writeDoneCnt = 11;
    f.noSndWindow = 2;
    f.receiveWindow = 98304;
    f.receiveWindowIncrement = 32768;
    f.highestReceived = f.highestReceivedFinal = f.sorterReadPos = f.readOffset = f.bytesRead =
        4096;
    f.rcvFrameCount = 3;
    f.creationTime = now_ - Ms(1500);
    return f;
  }

  // Every case the Go program prints, built here.
  std::map<std::string, std::string> Texts() const {
    std::map<std::string, std::string> t;
    // Each text that moves a snapshot starts from a known one, so the deltas are fixed whatever
    // else was built before.
    PathDebugSnapshot ps = Path1Snapshot();
    t["path"] = PathLine(times_, kCID, TakePathDump(Path1(), ps));
    // The last dump saw 4 switches and 5 sends without a path, so the line shows 9 - 4 = 5
    // switches and 7 - 5 = 2.
    SessionDebugSnapshot ss{4, 5};
    t["session"] = SessionLine(times_, kCID, Session(), ss);
    // Reuses the snapshot the previous call advanced, so with unchanged facts this text covers the
    // case of zero deltas.
    t["session_again"] = SessionLine(times_, kCID, Session(), ss);
    StreamDebugSnapshot st;
    t["stream"] = StreamLine(times_, kCID, Stream5(), st, false);
    FlowDelayFacts d;
    d.highestSmoothedDelayPath = 2;
    // Both delays are exact in binary floating point, so the fixed form "40.500000" and the short
    // forms "40.5" and "10.25" carry no rounding noise.
    d.highestSmoothedDelay = 40.5f;
    d.smoothedDelay = {{2, 40.5f}, {1, 10.25f}};
    d.pathLastActiveTime = {{1, now_ - Duration::Seconds(1)}, {2, now_ - Ms(500)}};
    t["flow_delay"] = FlowDelayLine(times_, kCID, d);
    FlowDebugFacts fl;
    fl.id = 3;
    fl.writeReqCnt = 40;
    fl.writeReqBytes = 48000;
    fl.writeReqDrop = 1;
    fl.rcvTotalFrames = 120;
    fl.rcvDupFrames = 2;
    fl.rcvReasmOKs = 39;
    fl.readBytes = 46800;
    fl.sorterExpiry = 7;
    fl.sorterReassemblies = 1;
    fl.creationTime = now_ - Duration::Seconds(2);
    t["flow"] = FlowLine(times_, kCID, fl);
    t["totals"] = TotalsLine(times_, kCID, {3, 1, 1, 1, 1});
    // Fresh snapshots are needed here: ss and ps already hold the current values, and
    // PathSummaryPart would return nothing for a path without new traffic.
    SessionDebugSnapshot ss2{4, 5};
    PathDebugSnapshot ps2 = Path1Snapshot();
    t["summary"] = PathSummaryHead(kCID, Session(), ss2) + PathSummaryPart(Path1(), ps2);
    return t;
  }

 private:
  std::optional<std::string> oldTZ_;
};

// Compares five of the eight texts with literals and needs no Go; session_again, flow and totals
// are compared only in SameTextsAsGo.
TEST_F(DebugDumpsTest, GoldenTexts) {
  const auto t = Texts();
  const struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"path",
       "[14:35:03.000120] CID 1234abcd5678 PathID 1 ifName:eth1 prio:2 checkLatestRTT:true "
       "redundant:false state:100 conn 10.0.0.2:40000-192.0.2.1:443 sendErr 1; pacing:true "
       "allowTrackPkts:2500 sent 1250000/1000 datagram 20 retrans 10 lost 8 (0.0083); cubic "
       "cwnd:32000, inflight 14520 cwnd 32000 congested 4, retansqueue 3 historys 40 reinject 5, "
       "rto 1 tlp 2; Rcv:{Packets:500 LatestRTT:25.3ms SmoothedRTT:24ms MeanDeviation:1.5ms "
       "Jitter:625µs LatestSRTT:24.5ms LatestMdev:1.2ms LatestJitter:0s SampleCount:17 "
       "LatestRecordRTT:1m0s CongestionMinRTT:20ms DebugStats:{PacketHistory:3 OutstandingCnt:1 "
       "LowerLimit:100 LargestObserved:899}}; Ping:(req 5 ok 4 contOk 2 resp 6 minRTT 19.8ms); "
       "timer(Deadline:14:35:03.005120 Read:true Drain:9 Fired[120 0] Ack:40 Wuf:0 Alarm:3); "
       "lastActive 14:35:02.998120 lastAck 14:35:02.997120 lossTime[00:00:00.000000 "
       "00:00:00.000000] alarm 14:35:03.200120 lastSendTime 14:35:02.999120;\n"},
      {"session",
       "\n[14:35:03.000120] CID 1234abcd5678 Scheduler:ECF lastPathID:1 nrSwitches:5(9) "
       "PeerBlocked:false; Paths:[0 1 2] EnabledPaths:[1 2] SortedPaths:[2 1] RunLoops:5000 "
       "Timer(Deadline:14:35:03.025120 Read:false Pacing:11 Drain:2 Fired:300); NoPathAvailable 2 "
       "PacingLimit 4; DatagramQLen 0 TriggerSend(100 4900) Receive(total:900 drop:1 rcv:800); "
       "PathGroups:map[1:[1 2]]; CreateTime:2026-12-15 14:33:33.000120\n"},
      {"stream",
       "[14:35:03.000120] CID 1234abcd5678 StreamID 5: Red:true; Paths:map[1:true 2:false]; write "
       "req(12 11) bytes(65536 65536/65536) swnd 16384 connwnd 131072 swndOff 81920 connwndOff "
       "262144 sent 70000 retrans 4464 done(1 0 0 11,0) noSwnd 2; rwndOff 98304 rwndInc 32768 "
       "highRecv(4096 4096) read(4096 4096 4096,3 0) frameQueue(0,0); createTime:2026-12-15 "
       "14:35:01.500120\n"},
      {"flow_delay",
       "[14:35:03.000120] CID 1234abcd5678 DatagramFlow hdelayPathID: 2 hdelay: 40.500000 delay: "
       "map[1:10.25 2:40.5] atime: map[1:2026-12-15 14:35:02.000120 2:2026-12-15 "
       "14:35:02.500120]\n"},
      {"summary",
       "| CID 1234abcd5678 Scheduler:ECF lastPathID:1 nrSwitches:5(9) NoPathAvailable:2 "
       "PacingLimit:4 RX(total:900 drop:1 rcv:800); | PathID 1 ifname:eth1 state:100 rtt:25.3ms "
       "srtt:[24ms 24.5ms] mdev:[1.5ms 1.2ms] jitter:[625µs 0s] ranges:[0 3 40 900 50 7 0 0]; "
       "RX:500p/s total(800); TX:1000p/s dg:20 loss:8 retran:10 total(30/1200 loss:10) "
       "disallowd:0 blocked:6; "},
  };
  for (const auto& c : cases) EXPECT_EQ(t.at(c.id), c.want) << c.id;
}

TEST_F(DebugDumpsTest, SameTextsAsGo) {
  REQUIRE_ORACLE(test_tools::OracleKind::kGo);
  test_tools::ProcessOptions o;
  // The Go program formats local times itself, so it must run in the same zone that SetUp chose.
  o.env = {"TZ=Asia/Kolkata"};
  test_tools::ProcessResult r = test_tools::RunGo("tests/stats/dump_reference.go", {}, o);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const auto t = Texts();
  size_t n = 0;
  for (const std::string& line : r.Lines()) {
    // Each output line is a case name, one space and the expected text in hex. The hex keeps the
    // line ends inside a text from splitting the output line.
    const size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    base::Bytes want;
    ASSERT_TRUE(base::HexDecode(line.substr(sp + 1), want)) << line;
    const std::string id = line.substr(0, sp);
    ASSERT_TRUE(t.contains(id)) << id;
    EXPECT_EQ(t.at(id), std::string(want.begin(), want.end())) << id;
    ++n;
  }
  // The loop only checks the cases that Go printed; comparing the counts also catches output that
  // stops early or a case added to Texts alone.
  EXPECT_EQ(n, t.size());
}

// Every dump kind moves the same snapshots: right after one dump, the next shows no traffic,
// and a quiet path or stream is left out unless all are asked for.
TEST_F(DebugDumpsTest, DeltasCoverTheTimeSinceTheLastDump) {
  PathDebugSnapshot ps = Path1Snapshot();
  EXPECT_TRUE(TakePathDump(Path1(), ps).HasTraffic());
  // The first call moved ps to Path1's values, so the same facts now leave every delta at zero.
  const PathDump again = TakePathDump(Path1(), ps);
  EXPECT_FALSE(again.HasTraffic());
  EXPECT_EQ(again.sentDelta.Packets, 0u);
  EXPECT_EQ(again.sentDelta.Traffics, 0u);
  EXPECT_EQ(again.sentDelta.Losses, 0u);
  EXPECT_EQ(again.recv.Packets, 0u);
  EXPECT_EQ(again.sentDelta.BytesInFlight, 14520u);  // a current value, not a delta
  // An empty part leaves the snapshot as it was, so the check below still measures from 800
  // received packets.
  EXPECT_EQ(PathSummaryPart(Path1(), ps), "");

  // Only received traffic still counts.
  PathDebugFacts f = Path1();
  // 801 - 800 = 1 received packet is enough, even with nothing sent.
  f.receivedPackets += 1;
  EXPECT_TRUE(TakePathDump(f, ps).HasTraffic());

  // A new snapshot has both offsets at 0, so the stream's 65536 written and 4096 read count as
  // movement and the first call prints. The second finds nothing moved, and the third prints only
  // because all lines are asked for.
  StreamDebugSnapshot st;
  EXPECT_NE(StreamLine(times_, kCID, Stream5(), st, false), "");
  EXPECT_EQ(StreamLine(times_, kCID, Stream5(), st, false), "");
  EXPECT_NE(StreamLine(times_, kCID, Stream5(), st, true), "");
  StreamDebugFacts moved = Stream5();
  // One byte read, 4097 against 4096, brings the line back without any write.
  moved.readOffset += 1;
  EXPECT_NE(StreamLine(times_, kCID, moved, st, false), "");
}

// A number without a name of its own, such as 77, prints as policy 0 does.
TEST_F(DebugDumpsTest, PolicyTexts) {
  EXPECT_EQ(PolicyText(0), "LowerRTTFirst");
  EXPECT_EQ(PolicyText(255), "Redundant");
  EXPECT_EQ(PolicyText(77), "LowerRTTFirst");
}

}  // namespace
}  // namespace quic
