// Prints the session's debug dump lines for one fixed state, formatted by Go's fmt and time
// packages, one line per case: "<id> <hex of the text>". quic/debug_dumps_test.cc builds the
// same state and requires the same texts. Run with TZ set: times print in local time.
package main

import (
	"encoding/hex"
	"fmt"
	"time"
)

type DebugReceiveStats struct {
	PacketHistory   uint64
	OutstandingCnt  uint64
	LowerLimit      uint64
	LargestObserved uint64
}

type RecvDebugStats struct {
	Packets          uint64
	LatestRTT        time.Duration
	SmoothedRTT      time.Duration
	MeanDeviation    time.Duration
	Jitter           time.Duration
	LatestSRTT       time.Duration
	LatestMdev       time.Duration
	LatestJitter     time.Duration
	SampleCount      uint64
	LatestRecordRTT  time.Duration
	CongestionMinRTT time.Duration
	DebugStats       DebugReceiveStats
}

const cid = uint64(0x1234abcd5678)

// The dump moment: 2026-12-15 09:05:03.000120 UTC.
var now = time.Unix(1797325503, 120000).Local()

func tod(d time.Duration) string { return now.Add(d).Format("15:04:05.000000") }

// Unset times print as the zero time does.
var zero = time.Time{}.Format("15:04:05.000000")

func date(d time.Duration) string { return now.Add(d).Format("2006-01-02 15:04:05.000000") }

const ms = time.Millisecond

func main() {
	out := map[string]string{}
	recv := RecvDebugStats{500, 25300 * time.Microsecond, 24 * ms, 1500 * time.Microsecond,
		625 * time.Microsecond, 24500 * time.Microsecond, 1200 * time.Microsecond, 0, 17,
		60 * time.Second, 20 * ms, DebugReceiveStats{3, 1, 100, 899}}
	out["path"] = fmt.Sprintf("[%v] CID %x PathID %d ifName:%v prio:%d checkLatestRTT:%v redundant:%v state:%v conn %v sendErr %d; pacing:%v allowTrackPkts:%d sent %d/%d datagram %d retrans %d lost %d (%0.4f); %s, inflight %d cwnd %d congested %d, retansqueue %d historys %d reinject %d, rto %d tlp %d; Rcv:%+v; Ping:(req %v ok %v contOk %d resp %v minRTT %v); timer(Deadline:%v Read:%v Drain:%d Fired[%v %v] Ack:%v Wuf:%v Alarm:%d); lastActive %v lastAck %v lossTime[%v %v] alarm %v lastSendTime %v;\n",
		tod(0), cid, 1, "eth1", 2, true, false, 100, "10.0.0.2:40000-192.0.2.1:443", 1, true, 2500,
		uint64(1250000), uint64(1000), uint64(20), uint64(10), uint64(8), 0.0083, "cubic cwnd:32000", 14520, 32000, 4,
		3, 40, 5, 1, 2, recv, uint64(5), uint64(4), 2, uint64(6), 19800*time.Microsecond,
		tod(5*ms), true, 9, 120, 0, 40, 0, 3, tod(-2*ms), tod(-3*ms), zero, zero, tod(200*ms), tod(-1*ms))
	out["session"] = fmt.Sprintf("\n[%v] CID %x Scheduler:%v lastPathID:%d nrSwitches:%d(%d) PeerBlocked:%v; Paths:%v EnabledPaths:%v SortedPaths:%v RunLoops:%d Timer(Deadline:%v Read:%v Pacing:%d Drain:%d Fired:%d); NoPathAvailable %d PacingLimit %d; DatagramQLen %d TriggerSend(%d %d) Receive(total:%d drop:%d rcv:%d); PathGroups:map[%s]; CreateTime:%v\n",
		tod(0), cid, "ECF", 1, 5, 9, false, []uint8{0, 1, 2}, []uint8{1, 2}, []uint8{2, 1}, 5000,
		tod(25*ms), false, 11, 2, 300, 2, 4, 0, 100, 4900, 900, 1, 800, "1:[1 2]", date(-90*time.Second))
	out["session_again"] = fmt.Sprintf("\n[%v] CID %x Scheduler:%v lastPathID:%d nrSwitches:%d(%d) PeerBlocked:%v; Paths:%v EnabledPaths:%v SortedPaths:%v RunLoops:%d Timer(Deadline:%v Read:%v Pacing:%d Drain:%d Fired:%d); NoPathAvailable %d PacingLimit %d; DatagramQLen %d TriggerSend(%d %d) Receive(total:%d drop:%d rcv:%d); PathGroups:map[%s]; CreateTime:%v\n",
		tod(0), cid, "ECF", 1, 0, 9, false, []uint8{0, 1, 2}, []uint8{1, 2}, []uint8{2, 1}, 5000,
		tod(25*ms), false, 11, 2, 300, 0, 4, 0, 100, 4900, 900, 1, 800, "1:[1 2]", date(-90*time.Second))
	out["stream"] = fmt.Sprintf("[%v] CID %x StreamID %d: Red:%v; Paths:%v; write req(%d %d) bytes(%d %d/%d) swnd %d connwnd %d swndOff %d connwndOff %d sent %d retrans %d done(%d %d %d %d,%d) noSwnd %d; rwndOff %d rwndInc %d highRecv(%d %d) read(%d %d %d,%d %d) frameQueue(%d,%d); createTime:%v\n",
		tod(0), cid, 5, true, map[uint8]bool{2: false, 1: true}, 12, 11, 65536, 65536, 65536,
		16384, 131072, 81920, 262144, 70000, 4464, 1, 0, 0, 11, 0, 2, 98304, 32768, 4096, 4096,
		4096, 4096, 4096, 3, 0, 0, 0, date(-1500*ms))
	out["flow_delay"] = fmt.Sprintf("[%v] CID %x DatagramFlow hdelayPathID: %d hdelay: %f delay: %+v atime: %+v\n",
		tod(0), cid, 2, float32(40.5), map[uint8]float32{2: 40.5, 1: 10.25},
		map[uint8]string{1: date(-time.Second), 2: date(-500 * ms)})
	out["flow"] = fmt.Sprintf("[%v] CID %x DatagramFlowID %d: Red:%v; Send(req %d bytes %d drop %d) Rcv(total %d dup %d reasmOks %d drop %d bytes %d qlen(%d %d %d)); createTime:%v\n",
		tod(0), cid, 3, false, 40, 48000, 1, 120, 2, 39, 0, 46800, 7, 0, 1, date(-2*time.Second))
	out["totals"] = fmt.Sprintf("[%v] CID %x TotalStreams:%d HasDataStreams:%d ActiveStreams(%d %d); TotalDatagramFlows %d;\n",
		tod(0), cid, 3, 1, 1, 1, 1)
	out["summary"] = fmt.Sprintf("| CID %x Scheduler:%v lastPathID:%d nrSwitches:%d(%d) NoPathAvailable:%d PacingLimit:%d RX(total:%d drop:%d rcv:%d); ",
		cid, "ECF", 1, 5, 9, 2, 4, 900, 1, 800) +
		fmt.Sprintf("| PathID %d ifname:%s state:%v rtt:%v srtt:[%v %v] mdev:[%v %v] jitter:[%v %v] ranges:%v; RX:%dp/s total(%d); TX:%dp/s dg:%d loss:%d retran:%d total(%d/%d loss:%d) disallowd:%d blocked:%d; ",
			1, "eth1", 100, recv.LatestRTT, recv.SmoothedRTT, recv.LatestSRTT, recv.MeanDeviation,
			recv.LatestMdev, recv.Jitter, recv.LatestJitter, [8]uint64{0, 3, 40, 900, 50, 7, 0, 0},
			500, 800, 1000, 20, 8, 10, 30, 1200, 10, 0, 6)
	for _, id := range []string{"path", "session", "session_again", "stream", "flow_delay", "flow", "totals", "summary"} {
		fmt.Printf("%s %s\n", id, hex.EncodeToString([]byte(out[id])))
	}
}
