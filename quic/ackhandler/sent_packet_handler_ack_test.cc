// Recording, ACK and CLOSE_PATH processing, and loss detection.
#include <gtest/gtest.h>

#include "quic/test_tools/sent_packet_handler_fixture.h"
#include "quic/qerr/errors.h"

namespace quic::ackhandler::testing {
namespace {

using Calls = std::vector<std::string>;

// ASSERT_TRUE leaves only this helper, not the calling test. It has to come first because the
// lines below read the error, and AsQuicError needs one that is set.
void ExpectQuicError(const base::Error& err, uint32_t code, const std::string& message) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Kind(), base::ErrorKind::kQuic);
  EXPECT_EQ(err.Code(), code);
  EXPECT_EQ(qerr::AsQuicError(err).ErrorMessage, message);
}

// Compares the whole text, so rewording a refusal in the handler breaks the tests that use this
// helper.
void ExpectPlainError(const base::Error& err, const std::string& text) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Kind(), base::ErrorKind::kPlain);
  EXPECT_EQ(err.Text(), text);
}

// Sends one tracked packet, one ACK-only packet and one datagram_ack packet to separate what each
// counter takes in. The statistics add 28 bytes to each length (1000 becomes 1028, 50 becomes 78),
// while the controller is told the bare length.
TEST(SentPacketRecording, CountersAndControllerCalls) {
  SentHandlerFixture f;
  ASSERT_FALSE(f.Send(1, {"stream"}, 1000));
  f.clock.Advance(Ms(5));
  ASSERT_FALSE(f.Send(2, {"ack"}, 50));
  f.clock.Advance(Ms(5));
  ASSERT_FALSE(f.Send(3, {"datagram_ack"}, 500));
  // The numbers are packet number, length and bytes in flight before the packet; the flag says
  // whether it is retransmittable. Packet 3 still sees 1000 in flight because the 50-byte ACK
  // added nothing.
  EXPECT_EQ(f.controller->Take(),
            (Calls{"Sent 1 1000 0 true", "Sent 2 50 1000 false", "Sent 3 500 1000 true"}));
  SentStatistics s = f.handler->GetStatistics();
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(s.traffics, 1028u + 78u + 528u);
  EXPECT_EQ(s.streamPackets, 1u);
  EXPECT_EQ(s.streamTraffics, 1028u);
  EXPECT_EQ(s.datagramPackets, 1u);
  EXPECT_EQ(s.datagramTraffics, 528u);
  EXPECT_EQ(f.handler->GetLossRateStats().latestSend, 3u);
  EXPECT_EQ(f.History(), (PNs{1, 3}));
  // The ACK-only packet moved neither send time.
  EXPECT_EQ(f.handler->GetLastSendTime() - f.t0, Ms(10));
  EXPECT_EQ(f.handler->GetLastRetransmittablePacketSendTime() - f.t0, Ms(10));
  ASSERT_FALSE(f.Send(4, {"ack", "stop_waiting"}, 40));
  EXPECT_EQ(f.History(), (PNs{1, 3}));  // kept no frame
  f.clock.Advance(Ms(1));
  // A window_update frame is enough to keep the record in the history, but it leaves the last send
  // time at 10 ms although the clock stands at 11 ms.
  ASSERT_FALSE(f.Send(5, {"ack", "window_update"}, 60));
  EXPECT_EQ(f.History(), (PNs{1, 3, 5}));
  EXPECT_EQ(f.handler->GetLastSendTime() - f.t0, Ms(10));  // WINDOW_UPDATE does not count
}

// The send pass hands over the reading its packet was gated and packed at; the record, the
// send times and the RTT sample keep it, not the clock's later now.
TEST(SentPacketRecording, AGivenSendTimeIsTheRecordsTime) {
  SentHandlerFixture f;
  f.clock.Advance(Ms(5));
  Packet p;
  p.PacketNumber = 1;
  p.Frames.push_back(MakeFrame("stream"));
  p.Length = 1000;
  p.EncryptionLevel = protocol::EncryptionForwardSecure;
  ASSERT_FALSE(f.handler->SentPacket(std::move(p), f.t0 + Ms(2)));
  EXPECT_EQ(f.handler->GetLastRetransmittablePacketSendTime() - f.t0, Ms(2));
  EXPECT_EQ(f.handler->GetLastSendTime() - f.t0, Ms(2));
  ASSERT_FALSE(f.Send(2));  // without a time: the clock's
  EXPECT_EQ(f.handler->GetLastSendTime() - f.t0, Ms(5));
  f.clock.Advance(Ms(5));
  // The arguments are largest acked, lowest acked, ranges from the highest down, the number of the
  // packet that carried the ACK, and its receive time. Packet 1 is recorded at 2 ms and
  // acknowledged at 10 ms, hence the 8 ms sample; the clock's 5 ms at recording would have given 5
  // ms.
  ASSERT_FALSE(f.Ack(1, 1, {}, 1, f.clock.Now()));
  EXPECT_EQ(f.rtt->LatestRTT(), Ms(8));
}

TEST(SentPacketRecording, Refusals) {
  SentHandlerFixture f;
  ASSERT_FALSE(f.Send(5));
  // A repeated number is refused just like a lower one, and neither leaves a record behind.
  ExpectPlainError(f.Send(5), "Already sent a packet with a higher packet number");
  ExpectPlainError(f.Send(4), "Already sent a packet with a higher packet number");
  EXPECT_EQ(f.History(), (PNs{5}));
  // Packet 5 is already held, so 6 to 4004 add 3999 records and bring the history to exactly 4000.
  // The next send must fail without changing the history.
  for (PacketNumber pn = 6; pn <= 4004; ++pn)
    ASSERT_FALSE(f.handler->SentPacket([&] {
      Packet p;
      p.PacketNumber = pn;
      p.Frames = {MakeFrame("stream")};
      p.Length = 10;
      return p;
    }()));
  EXPECT_EQ(f.impl->History().Len(), 4000u);
  ExpectPlainError(f.Send(4005), "Too many outstanding non-acked and non-retransmitted packets");
  EXPECT_EQ(f.impl->History().Len(), 4000u);
  f.CheckInvariant();
}

// Pins the boundary: after 18 ACK-only packets in a row the handler does not ask for a
// retransmittable one, after the nineteenth it does, and a single stream packet ends the run.
TEST(SentPacketRecording, NonRetransmittableRun) {
  SentHandlerFixture f;
  for (PacketNumber pn = 1; pn <= 18; ++pn) ASSERT_FALSE(f.Send(pn, {"ack"}, 30));
  EXPECT_FALSE(f.handler->ShouldSendRetransmittablePacket());
  ASSERT_FALSE(f.Send(19, {"ack"}, 30));
  EXPECT_TRUE(f.handler->ShouldSendRetransmittablePacket());
  ASSERT_FALSE(f.Send(20));
  EXPECT_FALSE(f.handler->ShouldSendRetransmittablePacket());
}

// With flags 0 a datagram packet only reaches the statistics: no controller call, no record, no
// send time and no latestSend. With flag 1 it is recorded like an ordinary packet, and its number,
// length and time all show up.
TEST(SentPacketRecording, DatagramPackets) {
  SentHandlerFixture f;
  f.clock.Advance(Ms(3));
  Packet counted;
  counted.Frames = {MakeFrame("datagram")};
  counted.Length = 100;
  counted.PacketFlags = 0;
  ASSERT_FALSE(f.handler->SentDatagramPacket(counted));  // no number is checked
  EXPECT_TRUE(f.controller->Take().empty());
  EXPECT_FALSE(f.handler->HasInflightPackets());
  EXPECT_TRUE(f.handler->GetLastSendTime().IsZero());
  EXPECT_TRUE(f.handler->GetLastDatagramSendTime().IsZero());
  SentStatistics s = f.handler->GetStatistics();
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(s.traffics, 128u);
  EXPECT_EQ(s.datagramPackets, 1u);
  EXPECT_EQ(s.datagramTraffics, 128u);
  EXPECT_EQ(f.handler->GetLossRateStats().latestSend, 0u);

  Packet tracked;
  tracked.PacketNumber = 1;
  tracked.Frames = {MakeFrame("datagram_ack")};
  tracked.Length = 200;
  tracked.PacketFlags = 1;
  ASSERT_FALSE(f.handler->SentDatagramPacket(tracked));
  f.CheckInvariant();
  EXPECT_EQ(f.handler->GetLastDatagramSendTime() - f.t0, Ms(3));
  EXPECT_EQ(f.handler->GetLastSendTime() - f.t0, Ms(3));
  EXPECT_EQ(f.History(), (PNs{1}));
  EXPECT_EQ(f.controller->Take(), (Calls{"Sent 1 200 0 true"}));
}

TEST(SentPacketAck, SkippedNumbers) {
  SentHandlerFixture f;
  f.SendRange(1, 5);
  ASSERT_FALSE(f.Send(8));
  EXPECT_EQ(
      std::vector<PacketNumber>(f.impl->SkippedPackets().begin(), f.impl->SkippedPackets().end()),
      (PNs{6, 7}));
  // Sending 8 right after 5 makes 6 and 7 skipped numbers. The range 7 to 8 claims 7, which was
  // never sent, so the whole ACK is refused and even the valid range 1 to 5 removes nothing.
  ExpectQuicError(f.Ack(8, 1, {{7, 8}, {1, 5}}, 1, f.clock.Now()), qerr::InvalidAckData,
                  "Received an ACK for a skipped packet number");
  EXPECT_EQ(f.handler->GetLargestAcked(), 8u);  // raised before the check
  EXPECT_EQ(f.History(), (PNs{1, 2, 3, 4, 5, 8}));

  // Without ranges every number in between is claimed, skipped ones too.
  SentHandlerFixture g;
  g.SendRange(1, 2);
  ASSERT_FALSE(g.Send(4));
  ExpectQuicError(g.Ack(4, 1, {}, 1, g.clock.Now()), qerr::InvalidAckData,
                  "Received an ACK for a skipped packet number");

  // A gap over the skipped numbers is fine, and they are forgotten once passed.
  SentHandlerFixture h;
  h.SendRange(1, 5);
  ASSERT_FALSE(h.Send(8));
  ASSERT_FALSE(h.Ack(8, 1, {{8, 8}, {1, 5}}, 1, h.clock.Now()));
  EXPECT_TRUE(h.History().empty());
  EXPECT_TRUE(h.impl->SkippedPackets().empty());
}

// In the first two cases twelve numbers are skipped and the two oldest are dropped: 2 and 3 in the
// first, 2 and 4 in the second. The last case leaves a gap of almost 10^12 numbers, so recording a
// send must not walk or store the whole gap.
TEST(SentPacketAck, OnlyTheNewestTenSkippedNumbersAreKept) {
  struct Case {
    PNs sends;
    PNs skipped;
  };
  const Case cases[] = {
      {{1, 14}, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25}, {6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
      {{1, 1000000000000},
       {999999999990, 999999999991, 999999999992, 999999999993, 999999999994, 999999999995,
        999999999996, 999999999997, 999999999998, 999999999999}},
  };
  for (const auto& c : cases) {
    SentHandlerFixture f;
    for (PacketNumber pn : c.sends) ASSERT_FALSE(f.Send(pn));
    EXPECT_EQ(PNs(f.impl->SkippedPackets().begin(), f.impl->SkippedPackets().end()), c.skipped);
  }
}

TEST(SentPacketAck, DuplicateAndOutOfOrderCarriers) {
  SentHandlerFixture f;
  f.SendRange(1, 3);
  ASSERT_FALSE(f.Ack(1, 1, {}, 5, f.clock.Now()));
  f.controller->Take();
  // Carrier 5 repeats the one already taken and carrier 4 is older than it. Both are refused
  // before the frame has any effect, so largest acked stays 1 and packet 3 stays in the history
  // although the frame names it.
  for (PacketNumber carrier : {5, 4}) {
    ExpectPlainError(f.Ack(3, 1, {}, carrier, f.clock.Now()),
                     "SentPacketHandler: Duplicate or out-of-order ACK");
  }
  EXPECT_EQ(f.handler->GetLargestAcked(), 1u);
  EXPECT_EQ(f.History(), (PNs{2, 3}));
  EXPECT_TRUE(f.controller->Take().empty());
}

TEST(SentPacketAck, AboveLastSent) {
  SentHandlerFixture f;
  f.SendRange(1, 10);
  ExpectQuicError(f.Ack(11, 1, {}, 1, f.clock.Now()), qerr::InvalidAckData,
                  "Received ACK 11 more than sent packet number 10");
  // The carrier was not taken: the same carrier may bring a valid ACK.
  ASSERT_FALSE(f.Ack(10, 1, {}, 1, f.clock.Now()));
  EXPECT_TRUE(f.History().empty());
}

TEST(SentPacketAck, OldAckIsIgnored) {
  SentHandlerFixture f;
  f.SendRange(1, 5);
  f.clock.Advance(Ms(40));
  Time firstAck = f.clock.Now();
  ASSERT_FALSE(f.Ack(2, 1, {}, 1, firstAck));
  EXPECT_EQ(f.History(), (PNs{3, 4, 5}));
  f.controller->Take();
  f.clock.Advance(Ms(40));
  // Carrier 2 is new, but records 1 and 2 have already gone. The call succeeds and changes
  // nothing: a sample taken here would have raised the latest RTT from 40 to 80 ms.
  ASSERT_FALSE(f.Ack(2, 1, {}, 2, f.clock.Now()));
  EXPECT_TRUE(f.controller->Take().empty());
  EXPECT_EQ(f.handler->GetLastAckTime(), firstAck);
  EXPECT_EQ(f.rtt->LatestRTT(), Ms(40));
  EXPECT_EQ(f.History(), (PNs{3, 4, 5}));
}

// The probe's text, the latest RTT at that moment, ends up at the end of each controller call,
// which makes the order of samples and calls visible.
TEST(SentPacketAck, EveryAckedRecordGivesAnRTTSampleLargestFirst) {
  SentHandlerFixture f;
  f.controller->probe = [&] { return base::Sprintf("%v", f.rtt->LatestRTT()); };
  f.SendRange(1, 10, Ms(1));  // packet i sent at t0 + (i-1) ms
  f.controller->Take();
  f.clock.Advance(Ms(91));
  ASSERT_EQ(f.clock.Now() - f.t0, Ms(100));
  ASSERT_FALSE(f.Ack(10, 1, {}, 1, f.clock.Now()));
  // Packet 10 was sent at 9 ms and gives the first sample, 100 - 9 = 91 ms, before slow start is
  // checked. Packets 1 to 9 then each add a sample just before their own Acked call, from 100 down
  // to 92 ms. Packet 10 is not sampled twice, so its call still shows 92 ms.
  EXPECT_EQ(f.controller->Take(),
            (Calls{"MaybeExitSlowStart 91ms", "Acked 1 1000 9000 100ms", "Acked 2 1000 8000 99ms",
                   "Acked 3 1000 7000 98ms", "Acked 4 1000 6000 97ms", "Acked 5 1000 5000 96ms",
                   "Acked 6 1000 4000 95ms", "Acked 7 1000 3000 94ms", "Acked 8 1000 2000 93ms",
                   "Acked 9 1000 1000 92ms", "Acked 10 1000 0 92ms"}));
  uint64_t samples = 0;
  for (uint64_t n : f.rtt->GetRTTRanges()) samples += n;
  EXPECT_EQ(samples, 10u);
  EXPECT_EQ(f.rtt->MinRTT(), Ms(91));
  EXPECT_TRUE(f.History().empty());
  EXPECT_EQ(f.handler->GetLastAckTime() - f.t0, Ms(100));
  // With an empty history the least unacked number is largest acked plus one, 10 + 1.
  EXPECT_EQ(f.handler->GetLeastUnacked(), 11u);
}

TEST(SentPacketAck, RangesLeaveTheGaps) {
  SentHandlerFixture f;
  f.SendRange(1, 10);
  f.controller->Take();
  f.clock.Advance(Ms(20));
  // The last number of each Acked call is what stays in flight after that packet is removed. Ten
  // packets make 10000 bytes, and the seven acknowledged leave 3000 for packets 1, 6 and 7.
  ASSERT_FALSE(f.Ack(10, 2, {{8, 10}, {2, 5}}, 1, f.clock.Now()));
  EXPECT_EQ(f.History(), (PNs{1, 6, 7}));
  EXPECT_EQ(
      f.controller->Take(),
      (Calls{"MaybeExitSlowStart", "Acked 2 1000 9000", "Acked 3 1000 8000", "Acked 4 1000 7000",
             "Acked 5 1000 6000", "Acked 8 1000 5000", "Acked 9 1000 4000", "Acked 10 1000 3000"}));
  // A later ACK fills the gap.
  ASSERT_FALSE(f.Ack(10, 1, {{8, 10}, {6, 6}, {1, 1}}, 2, f.clock.Now()));
  // Largest acked is still 10, yet the second ACK is processed because older records remain. It
  // removes 1 and 6, and 7 stays since no range covers it.
  EXPECT_EQ(f.History(), (PNs{7}));
}

TEST(SentPacketAck, InconsistentRangesAreABug) {
  SentHandlerFixture f;
  f.SendRange(1, 10);
  // The frame says 2 to 10 but its only range ends at 5, so the walk finds record 6 with no range
  // left for it. Packets 2 to 5 also stay, which shows that nothing is removed until the ranges
  // have been checked against the records. Largest acked has been raised by then.
  ExpectPlainError(f.Ack(10, 2, {{2, 5}}, 1, f.clock.Now()),
                   "BUG: ackhandler would have acked wrong packet 0x6, while evaluating range "
                   "0x2 -> 0x5");
  EXPECT_EQ(f.History(), (PNs{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(f.handler->GetLargestAcked(), 10u);

  SentHandlerFixture g;
  g.SendRange(1, 20);
  // The same check for CLOSE_PATH: record 16 (0x10) lies above the highest range, 12 to 15,
  // although the frame names 20 as its largest.
  ExpectPlainError(g.ClosePath(20, 2, {{12, 15}, {2, 5}}, 1),
                   "BUG: ackhandler would have acked wrong packet 0x10, while evaluating range "
                   "0xc -> 0xf with ClosePath frame");
  EXPECT_EQ(g.History().size(), 20u);
}

TEST(SentPacketAck, BatchedControllerGetsOneEvent) {
  SentHandlerFixture f(/*batched=*/true);
  f.SendRange(1, 4);
  f.controller->Take();
  f.clock.Advance(Ms(50));
  ASSERT_FALSE(f.Ack(4, 1, {{3, 4}, {1, 1}}, 1, f.clock.Now()));
  // An event shows bytes in flight, time since the start, and the acked and lost numbers. The ACK
  // event carries the 4000 bytes from before the removal, whereas the loss event further down
  // carries the 0 bytes left after it.
  EXPECT_EQ(f.controller->Take(),
            (Calls{"MaybeExitSlowStart", "Event 4000 50ms acked [1 3 4] lost []"}));
  EXPECT_EQ(f.History(), (PNs{2}));
  // DetectLostPackets reports an event even when nothing is lost.
  f.DetectLost();
  EXPECT_EQ(f.controller->Take(), (Calls{"Event 1000 50ms acked [] lost []"}));
  // At 250 ms packet 2 is past the 150 ms floor, which is what applies after a 50 ms sample.
  f.clock.Advance(Ms(200));
  f.DetectLost();
  EXPECT_EQ(f.controller->Take(), (Calls{"Event 0 250ms acked [] lost [2]"}));
}

TEST(SentPacketAck, AckLossDetectionUsesReceiveTime) {
  SentHandlerFixture f;
  f.SendRange(1, 3);
  f.controller->Take();
  // Receive time 200 ms, handled at 400 ms: packet 2 is judged at 200 ms, so not lost yet.
  f.clock.Advance(Ms(400));
  // Packet 2 was sent at the start. Judged at the handling time of 400 ms it would be past its 350
  // ms delay and lost; judged at 200 ms it survives and supplies the loss time that the alarm then
  // takes over.
  ASSERT_FALSE(f.Ack(3, 1, {{3, 3}, {1, 1}}, 1, f.t0 + Ms(200)));
  // Two 200 ms samples: deviation 75 ms, delay until lost 50 ms + 300 ms = 350 ms.
  EXPECT_EQ(f.rtt->MeanDeviation(), Ms(75));
  EXPECT_EQ(f.History(), (PNs{2}));
  EXPECT_EQ(f.handler->GetLossTime().lossTime - f.t0, Ms(350));
  EXPECT_EQ(f.AlarmAt(), "350ms");
}

// One row of the table: RTT samples to feed, the three tunables, and the longest age at which a
// packet still counts as in flight. One nanosecond more must make it lost.
struct DelayCase {
  const char* name;
  std::vector<int64_t> samplesMs;
  double fraction;
  int64_t maxFailedMs;
  int64_t minLostMs;
  Duration delay;
};

TEST(SentPacketLoss, TimeThreshold) {
  // The expected delays work out as fraction times the larger of latest and smoothed RTT, plus
  // four deviations, with minLostMs as floor. One 100 ms sample gives 25 + 200 = 225 ms. Samples
  // of 100 and 200 ms give a deviation of 62.5 ms, so 50 + 250 = 300 ms. In the capped rows 225 ms
  // exceeds maxFailedMs of 200, so 1.25 x 100 = 125 ms is used unless the floor is higher.
  const DelayCase cases[] = {
      {"plain", {100}, 0.25, 460, 150, Ms(225)},
      {"capped at 1.25 x max RTT", {100}, 0.25, 200, 100, Ms(125)},
      {"capped, floor wins", {100}, 0.25, 200, 150, Ms(150)},
      {"no sample", {}, 0.25, 460, 150, Ms(150)},
      {"small RTT", {10}, 0.25, 460, 150, Ms(150)},
      {"eighth fraction", {100}, 0.125, 460, 0, Duration::Microseconds(212500)},
      {"latest above smoothed", {100, 200}, 0.25, 460, 150, Ms(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentHandlerFixture f;
    for (int64_t s : c.samplesMs) f.rtt->UpdateRTT(Ms(s), Duration(), f.clock.Now());
    f.rtt->SetTimeReorderingFraction(c.fraction);
    f.rtt->SetMaxDelayUntilFailed(Ms(c.maxFailedMs));
    f.rtt->SetMinDelayUntilLost(Ms(c.minLostMs));
    ASSERT_FALSE(f.Send(1));
    f.controller->Take();
    // The comparison is strict: a packet whose age equals the delay is kept.
    f.clock.Advance(c.delay);
    f.DetectLost();
    EXPECT_EQ(f.History(), (PNs{1}));
    f.clock.Advance(Duration::Nanoseconds(1));
    f.DetectLost();
    EXPECT_TRUE(f.History().empty());
    EXPECT_EQ(f.controller->Take(), (Calls{"Lost 1 1000 0"}));
    EXPECT_EQ(f.handler->GetStatistics().losses, 1u);
    EXPECT_EQ(f.handler->GetLossRateStats().latestLoss, 1u);
    EXPECT_EQ(f.DrainRetransmissions(), (PNs{1}));
  }
}

TEST(SentPacketLoss, FirstSurvivorSetsLossTime) {
  SentHandlerFixture f;
  f.SendRange(1, 4, Ms(10));  // at 0, 10, 20, 30 ms
  f.clock.Advance(Ms(10));
  ASSERT_FALSE(f.Ack(4, 4, {}, 1, f.clock.Now()));  // 10 ms RTT: delay 150 ms
  EXPECT_EQ(f.History(), (PNs{1, 2, 3}));
  // Unset by the ACK, then set by packet 1: 40 ms + (150 ms - 40 ms).
  EXPECT_EQ(f.handler->GetLossTime().lossTime - f.t0, Ms(150));
  f.clock.Advance(Ms(115));  // 155 ms: 1 is lost, 2 and 3 are not and do not move the loss time
  f.DetectLost();
  EXPECT_EQ(f.History(), (PNs{2, 3}));
  // Packet 2 would be due at 160 ms, but a loss time that is already set is not overwritten.
  // Detection alone does not clear it; OnAlarm does that after its own detection pass.
  EXPECT_EQ(f.handler->GetLossTime().lossTime - f.t0, Ms(150));
}

// Packet 1 is the only one acknowledged, so 2, 3 and 4 lie above largest acked and are all far
// past the delay. The path_info packet does not stop the walk and is lost. The first
// forward-secure stream packet does stop it, so it and everything behind it stay, whatever their
// age.
TEST(SentPacketLoss, WalkStopsAtRetransmittableSecurePacketAboveLargestAcked) {
  struct Case {
    const char* name;
    EncryptionLevel level3;
    PNs lost;
    PNs left;
  };
  const Case cases[] = {
      {"secure stream packet stops the walk", protocol::EncryptionForwardSecure, {2}, {3, 4}},
      {"level 2 is judged by time", protocol::EncryptionSecure, {2, 3}, {4}},
      {"level 1 is judged by time", protocol::EncryptionUnencrypted, {2, 3}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentHandlerFixture f;
    ASSERT_FALSE(f.Send(1));
    ASSERT_FALSE(f.Send(2, {"path_info"}));
    ASSERT_FALSE(f.Send(3, {"stream"}, 1000, PacketFlagsDefault, c.level3));
    ASSERT_FALSE(f.Send(4));
    ASSERT_FALSE(f.Ack(1, 1, {}, 1, f.clock.Now()));
    f.clock.Advance(Ms(1000));
    f.DetectLost();
    EXPECT_EQ(f.History(), c.left);
    EXPECT_EQ(f.DrainRetransmissions(), c.lost);
  }
}

TEST(SentPacketLoss, EverythingIsJudgedBeforeTheFirstAck) {
  SentHandlerFixture f;
  f.SendRange(1, 3);
  // Without an RTT sample the delay is the 150 ms floor, so 151 ms is just enough. No packet stops
  // the walk here, since nothing has been acknowledged yet.
  f.clock.Advance(Ms(151));
  f.DetectLost();
  EXPECT_TRUE(f.History().empty());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{1, 2, 3}));
}

// A packet sent with the track flag alone is not queued for retransmission when lost. It goes to
// the reinjection list instead, or nowhere if reinjection is disabled; the controller hears of the
// loss either way.
TEST(SentPacketLoss, LostPacketsWithoutRetransmitFlag) {
  for (bool disable : {true, false}) {
    SCOPED_TRACE(disable);
    SentHandlerFixture f;
    f.handler->DisableReinject(disable);
    ASSERT_FALSE(f.Send(1, {"datagram_ack"}, 700, PacketFlagTrack));
    EXPECT_TRUE(f.handler->HasSentPackets());
    f.controller->Take();
    f.clock.Advance(Ms(500));
    f.DetectLost();
    EXPECT_TRUE(f.History().empty());
    EXPECT_EQ(f.handler->GetBytesInFlight(), 0u);
    EXPECT_EQ(f.controller->Take(), (Calls{"Lost 1 700 0"}));
    EXPECT_TRUE(f.DrainRetransmissions().empty());
    EXPECT_EQ(f.Reinjected(), disable ? PNs{} : PNs{1});
    EXPECT_EQ(f.handler->GetDebugStatistics().LatestReinject, disable ? 0 : 1);
    // The history is empty in both runs. What keeps this true is the remembered number of the last
    // reinjected packet, and resetting that number leaves the list itself untouched, as the last
    // check shows.
    EXPECT_EQ(f.handler->HasSentPackets(), !disable);
    f.handler->ResetLatestReinject();
    EXPECT_FALSE(f.handler->HasSentPackets());
    // The copy keeps the time the packet was sent.
    if (!disable) {
      EXPECT_EQ(f.impl->ReinjectList().Front()->Value.SendTime, f.t0);
    }
  }
}

// CLOSE_PATH acknowledges what it covers and declares the rest lost at once: packets 5 and 6 are
// only 30 ms old, far below any time threshold. It gives no RTT sample and leaves largest acked,
// last ACK time and latestLoss alone. It does use up its carrier number, so repeating it is
// refused.
TEST(SentPacketClosePath, AcknowledgedThenTheRestLost) {
  SentHandlerFixture f;
  f.SendRange(1, 6);
  f.controller->Take();
  f.clock.Advance(Ms(30));
  ASSERT_FALSE(f.ClosePath(4, 1, {}, 1));
  EXPECT_EQ(f.controller->Take(),
            (Calls{"Acked 1 1000 5000", "Acked 2 1000 4000", "Acked 3 1000 3000",
                   "Acked 4 1000 2000", "Lost 5 1000 1000", "Lost 6 1000 0"}));
  EXPECT_TRUE(f.History().empty());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{5, 6}));
  EXPECT_EQ(f.handler->GetLargestAcked(), 0u);
  EXPECT_TRUE(f.handler->GetLastAckTime().IsZero());
  EXPECT_EQ(f.handler->GetStatistics().losses, 2u);
  EXPECT_EQ(f.handler->GetLossRateStats().latestLoss, 0u);
  uint64_t samples = 0;
  for (uint64_t n : f.rtt->GetRTTRanges()) samples += n;
  EXPECT_EQ(samples, 0u);
  ExpectPlainError(f.ClosePath(4, 1, {}, 1), "SentPacketHandler: Duplicate or out-of-order ACK");
}

TEST(SentPacketClosePath, BatchedControllerHearsOnlyTheLosses) {
  SentHandlerFixture f(/*batched=*/true);
  f.SendRange(1, 6);
  f.controller->Take();
  // Packets 3 and 4 lie in the gap between the ranges and are lost although the frame's largest is
  // 6. The acknowledged packets are left out of the event.
  ASSERT_FALSE(f.ClosePath(6, 1, {{5, 6}, {1, 2}}, 1));
  EXPECT_EQ(f.controller->Take(), (Calls{"Event 0 0s acked [] lost [3 4]"}));
}

TEST(SentPacketClosePath, Errors) {
  SentHandlerFixture f;
  f.SendRange(1, 4);
  // Both calls use carrier 1: the first refusal does not take the carrier, otherwise the second
  // would fail as a duplicate. In the second call 5 is the skipped number, claimed because a frame
  // without ranges covers everything from 1 to 6.
  ExpectQuicError(f.ClosePath(5, 1, {}, 1), qerr::InvalidAckData,
                  "Received ACK for an unsent package");
  ASSERT_FALSE(f.Send(6));
  ExpectQuicError(f.ClosePath(6, 1, {}, 1), qerr::InvalidAckData,
                  "Received an ACK for a skipped packet number");
}

}  // namespace
}  // namespace quic::ackhandler::testing
