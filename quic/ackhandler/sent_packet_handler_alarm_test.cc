// Alarms (loss, tail-loss probe, retransmission time-out), retransmission queue, reinjection
// list, send gate, STOP_WAITING, construction and statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quic/test_tools/sent_packet_handler_fixture.h"

namespace quic::ackhandler::testing {
namespace {

using AlarmCalls = std::vector<std::string>;

// A path with an RTT sample of 100 ms (delay until lost 225 ms), the controller's smoothed
// RTT set to `srtt` and its retransmission delay to `rto`.
void WithRTT(SentHandlerFixture& f, Duration srtt, Duration rto) {
  // The RTT sample and the controller's two values are separate inputs: loss detection ages
  // packets by the sample, while probe and time-out lengths come from the controller. A test can
  // therefore pair a 4 ms smoothed RTT with the 225 ms loss delay.
  f.rtt->UpdateRTT(Ms(100), Duration(), f.clock.Now());
  f.controller->smoothedRTT = srtt;
  f.controller->retransmissionDelay = rto;
}

// Sends `n` stream packets 1 ms apart and runs the loss alarm that recording armed, so that
// the next alarm is a tail-loss probe.
void SendAndPassLossAlarm(SentHandlerFixture& f, PacketNumber n) {
  // The clock moves between sends but not after the last one, so packet n leaves at n - 1 ms.
  // Expected alarm times in the callers count from that moment.
  f.SendRange(1, n, Ms(1));
  ASSERT_EQ(f.AlarmAt(), "150ms");
  EXPECT_EQ(f.handler->GetLossTime().lastLossAlarm - f.t0, Ms(150));
  // At 150 ms packet 1 is 150 ms old, still under the 225 ms loss delay, so this alarm finds no
  // loss and clears the loss time. Callers continue with the clock at 150 ms.
  f.clock.Advance(f.handler->GetAlarmTimeout() - f.clock.Now());
  EXPECT_FALSE(f.Alarm());
  EXPECT_TRUE(f.handler->GetLossTime().lossTime.IsZero());
  // Drops the recorded controller calls for the sends, so a later Take() starts with what the
  // alarms cause.
  f.controller->Take();
}

TEST(SentPacketAlarm, TLPTimeout) {
  struct Case {
    int64_t srttMs;
    PacketNumber records;
    Duration timeout;
  };
  const Case cases[] = {
      {4, 1, Ms(10)}, {4, 2, Ms(56)}, {100, 2, Ms(200)}, {100, 1, Ms(200)},
      {0, 1, Ms(10)}, {0, 3, Ms(50)}, {30, 3, Ms(95)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.srttMs << " ms, " << c.records << " records");
    SentHandlerFixture f;
    f.controller->smoothedRTT = Ms(c.srttMs);
    f.SendRange(1, c.records);
    EXPECT_EQ(f.impl->ComputeTLPTimeout(), c.timeout);
  }
}

TEST(SentPacketAlarm, TLPAlarmFollowsLastRetransmittableSend) {
  SentHandlerFixture f;
  WithRTT(f, Ms(4), Duration());
  SendAndPassLossAlarm(f, 2);  // sent at 0 and 1 ms
  // The last send at 1 ms plus the 56 ms timeout for two records. The clock already stands at 150
  // ms, so the probe is overdue; the alarm time is not moved up to the present.
  EXPECT_EQ(f.AlarmAt(), "57ms");
  EXPECT_EQ(f.handler->GetTlpAlarmTimeout() - f.t0, Ms(57));
}

// The table pins four rules. A zero delay falls back to 500 ms. A delay above 50 ms is raised to
// at least 100 ms, so 51 becomes 100 while 50 stays 50. The result doubles with each counted
// time-out, but at most twice, so counts 2 and 3 both give 2000 ms. The total is capped at 60 s,
// which cuts 40 s x 4 = 160 s.
TEST(SentPacketAlarm, RTOTimeout) {
  struct Case {
    Duration delay;
    uint32_t rtoCount;
    Duration timeout;
  };
  const Case cases[] = {
      {Duration(), 0, Ms(500)},  {Duration(), 1, Ms(1000)},
      {Duration(), 2, Ms(2000)}, {Duration(), 3, Ms(2000)},
      {Ms(60), 1, Ms(200)},      {Ms(60), 0, Ms(100)},
      {Ms(40), 0, Ms(40)},       {Ms(50), 0, Ms(50)},
      {Ms(51), 0, Ms(100)},      {Ms(40), 2, Ms(160)},
      {Ms(150), 1, Ms(300)},     {Duration::Seconds(40), 2, Duration::Seconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.delay.Nanos() << " ns, count " << c.rtoCount);
    SentHandlerFixture f;
    WithRTT(f, Ms(4), c.delay);
    // Nine records are enough for the longest case: two probes take one each and three time-outs
    // take two each, which is eight, so one record is still outstanding when the timeout is
    // computed.
    SendAndPassLossAlarm(f, 9);
    // Two probes, then each RTO alarm takes two records and counts one.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.Alarm());
    // The clock stands still here. Which kind of alarm runs depends on the handler's state and
    // counts, not on whether the alarm time has been reached.
    for (uint32_t i = 0; i < c.rtoCount; ++i) EXPECT_FALSE(f.Alarm());
    ASSERT_EQ(f.handler->GetDebugStatistics().RtoCount, c.rtoCount);
    EXPECT_EQ(f.impl->ComputeRTOTimeout(), c.timeout);
  }
}

TEST(SentPacketAlarm, RTOAlarmIsAtLeast100ms) {
  SentHandlerFixture f;
  WithRTT(f, Ms(4), Ms(40));
  SendAndPassLossAlarm(f, 5);  // last sent at 4 ms
  EXPECT_FALSE(f.Alarm());
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.impl->ComputeRTOTimeout(), Ms(40));
  // The computed timeout stays at 40 ms, and the 100 ms floor is applied when the alarm is set:
  // last send at 4 ms plus 100 ms, not 44 ms.
  EXPECT_EQ(f.AlarmAt(), "104ms");
}

TEST(SentPacketAlarm, ProbesThenRetransmissionTimeoutFiveRecords) {
  SentHandlerFixture f;
  WithRTT(f, Ms(100), Duration());
  SendAndPassLossAlarm(f, 5);  // sent at 0..4 ms; nothing old enough to be lost
  EXPECT_EQ(f.History(), (PNs{1, 2, 3, 4, 5}));
  // Last send at 4 ms plus the probe timeout of 2 x 100 ms.
  EXPECT_EQ(f.AlarmAt(), "204ms");

  struct Step {
    Duration at;  // the clock is moved here first
    PNs queued;
    AlarmCalls calls;
    std::string alarm;
    uint32_t tlp, rto;
  };
  // Probes take the newest record, one at a time, while time-outs take up to two of the oldest.
  // The first probe leaves the alarm at 204 ms because it still counts from the send at 4 ms.
  // After the second probe the time-out applies: 4 + 500 = 504 ms. The last number in each "Lost"
  // entry is the bytes left in flight after that packet is removed.
  const Step steps[] = {
      {Ms(204), {5}, {"Lost 5 1000 4000"}, "204ms", 1, 0},
      {Ms(204), {4}, {"Lost 4 1000 3000"}, "504ms", 2, 0},
      // The next time-out is counted from this one and backed off: 504 ms + 2 x 500 ms.
      {Ms(504), {1, 2}, {"Lost 1 1000 2000", "Lost 2 1000 1000", "RTO true"}, "1.504s", 2, 1},
      {Ms(1504), {3}, {"Lost 3 1000 0", "RTO true"}, "unset", 2, 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    // Advance takes a difference, so the target time is converted from the current clock. For the
    // second step the difference is zero and both probes run at 204 ms.
    f.clock.Advance(f.t0 + s.at - f.clock.Now());
    EXPECT_FALSE(f.Alarm());
    EXPECT_EQ(f.DrainRetransmissions(), s.queued);
    EXPECT_EQ(f.controller->Take(), s.calls);
    EXPECT_EQ(f.AlarmAt(), s.alarm);
    DebugSentPacket d = f.handler->GetDebugStatistics();
    EXPECT_EQ(d.TlpCount, s.tlp);
    EXPECT_EQ(d.RtoCount, s.rto);
  }
  // The second number is the time-out count before the alarm raises it, so the entries read 0 and
  // 1 while RtoCount ends at 2. The time stays at 4 ms because nothing was sent in between.
  EXPECT_EQ(f.rtoCalls, (AlarmCalls{"4ms 0", "4ms 1"}));
  EXPECT_EQ(f.handler->GetStatistics().losses, 5u);
  EXPECT_EQ(f.handler->GetStatistics().retransmissions, 5u);
  // Records taken by probes and time-outs count as losses in the totals, yet they leave the
  // loss-rate figure at zero.
  EXPECT_EQ(f.handler->GetLossRateStats().latestLoss, 0u);
  // Nothing retransmittable: the alarm is cleared and nothing happens.
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.AlarmAt(), "unset");
  EXPECT_TRUE(f.controller->Take().empty());
}

TEST(SentPacketAlarm, ProbesThenRetransmissionTimeoutThreeRecords) {
  SentHandlerFixture f;
  WithRTT(f, Ms(100), Duration());
  SendAndPassLossAlarm(f, 3);  // sent at 0..2 ms
  EXPECT_EQ(f.AlarmAt(), "202ms");
  // Moves the clock to 350 ms, past the 202 ms probe time, so both probes can run back to back
  // without a further advance.
  f.clock.Advance(Ms(200));
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{3}));
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{2}));
  EXPECT_EQ(f.AlarmAt(), "502ms");
  f.clock.Advance(Ms(300));
  // With a single record left the time-out takes just that one, and the controller still gets its
  // "RTO true" call.
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{1}));
  EXPECT_EQ(f.AlarmAt(), "unset");
  EXPECT_EQ(f.controller->Take(),
            (AlarmCalls{"Lost 3 1000 2000", "Lost 2 1000 1000", "Lost 1 1000 0", "RTO true"}));
}

TEST(SentPacketAlarm, AckResetsTheCounts) {
  SentHandlerFixture f;
  WithRTT(f, Ms(100), Duration());
  SendAndPassLossAlarm(f, 5);
  f.clock.Advance(Ms(60));
  EXPECT_FALSE(f.Alarm());
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.handler->GetDebugStatistics().TlpCount, 2u);
  // The probes took 5 and 4, so this ACK of packet 1 leaves 2 and 3 outstanding. Any progress
  // reported by the peer restarts the sequence at the first probe.
  ASSERT_FALSE(f.Ack(1, 1, {}, 1, f.clock.Now()));
  DebugSentPacket d = f.handler->GetDebugStatistics();
  EXPECT_EQ(d.TlpCount, 0u);
  EXPECT_EQ(d.RtoCount, 0u);
  // Packets 2 and 3 lie above the largest acknowledged, so loss detection judged none of them
  // and a tail-loss probe is armed again from the last send (4 ms).
  EXPECT_TRUE(f.handler->GetLossTime().lossTime.IsZero());
  EXPECT_EQ(f.AlarmAt(), "204ms");
}

// What probes moved off the history stays unanswered until an ACK reaches the newest of them
// or the path's in-flight set is given up; an ACK of older packets does not end it.
TEST(SentPacketAlarm, ProbedPacketsStayUnansweredUntilAnAckReachesThem) {
  enum class Then { kAckBelow, kAckReaching, kInflightLost, kCleaned };
  struct Case {
    const char* name;
    Then then;
    bool unanswered;
  };
  const Case cases[] = {
      {"ACK below the probed packets", Then::kAckBelow, true},
      {"ACK of the newest probed packet", Then::kAckReaching, false},
      {"in-flight set declared lost", Then::kInflightLost, false},
      {"in-flight set cleaned", Then::kCleaned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentHandlerFixture f;
    WithRTT(f, Ms(100), Duration());
    SendAndPassLossAlarm(f, 3);
    EXPECT_FALSE(f.handler->HasUnansweredProbe()) << "a loss alarm that found nothing";
    f.clock.Advance(f.handler->GetAlarmTimeout() - f.clock.Now());
    EXPECT_FALSE(f.Alarm());
    EXPECT_FALSE(f.Alarm());
    // The probes took 3 and then 2, which leaves packet 1 as the only one in the history. Packet 3
    // is therefore the newest probed packet that an ACK has to reach.
    ASSERT_EQ(f.DrainRetransmissions(), (PNs{3, 2}));
    EXPECT_TRUE(f.handler->HasUnansweredProbe());
    switch (c.then) {
      case Then::kAckBelow:
        ASSERT_FALSE(f.Ack(1, 1, {}, 1, f.clock.Now()));
        // The ACK empties the history, yet the probe is still unanswered: the two states are
        // tracked separately.
        EXPECT_FALSE(f.handler->HasSentPackets());
        break;
      case Then::kAckReaching:
        ASSERT_FALSE(f.Ack(3, 3, {}, 1, f.clock.Now()));
        break;
      case Then::kInflightLost:
        f.handler->SetInflightAsLost();
        break;
      case Then::kCleaned:
        f.handler->CleanInflightPackets();
        break;
    }
    EXPECT_EQ(f.handler->HasUnansweredProbe(), c.unanswered);
  }
}

// When the fixture's give-up answer is true, the time-out queues all remaining records instead of
// two, and the alarm call returns true. The probe count goes back to zero while the time-out count
// still rises to 1.
TEST(SentPacketAlarm, GiveUpQueuesEverything) {
  SentHandlerFixture f;
  WithRTT(f, Ms(100), Duration());
  f.giveUp = true;
  SendAndPassLossAlarm(f, 5);
  f.clock.Advance(Ms(60));
  EXPECT_FALSE(f.Alarm());
  EXPECT_FALSE(f.Alarm());
  f.clock.Advance(Ms(300));
  // Discards the two probe losses, so the comparison below sees the calls of the time-out alone.
  f.controller->Take();
  EXPECT_TRUE(f.Alarm());
  // The queue was not drained after the probes, so their records 5 and 4 come out ahead of the
  // three that the time-out added in ascending order.
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{5, 4, 1, 2, 3}));
  EXPECT_EQ(f.controller->Take(),
            (AlarmCalls{"Lost 1 1000 2000", "Lost 2 1000 1000", "Lost 3 1000 0", "RTO true"}));
  DebugSentPacket d = f.handler->GetDebugStatistics();
  EXPECT_EQ(d.RtoCount, 1u);
  EXPECT_EQ(d.TlpCount, 0u);
  EXPECT_EQ(f.AlarmAt(), "unset");
  EXPECT_EQ(f.rtoCalls, (AlarmCalls{"4ms 0"}));
}

// Without an RTT sample the reported alarm time stays at 150 ms as long as records are
// outstanding, but running the alarm repeatedly still goes through loss detection, two probes and
// a time-out.
TEST(SentPacketAlarm, PathWithoutRTTSampleOnlyHasLossAlarm) {
  SentHandlerFixture f;
  f.SendRange(1, 4);
  EXPECT_EQ(f.AlarmAt(), "150ms");
  f.clock.Advance(Ms(150));
  EXPECT_FALSE(f.Alarm());  // loss detection; nothing is older than 150 ms
  EXPECT_EQ(f.History(), (PNs{1, 2, 3, 4}));
  EXPECT_EQ(f.AlarmAt(), "150ms");  // stays due
  EXPECT_TRUE(f.handler->GetTlpAlarmTimeout().IsZero());
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{4}));
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{3}));
  EXPECT_EQ(f.AlarmAt(), "150ms");
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{1, 2}));
  EXPECT_EQ(f.AlarmAt(), "unset");
  EXPECT_TRUE(f.handler->GetTlpAlarmTimeout().IsZero());
}

TEST(SentPacketAlarm, ProbeWithoutALastRetransmittableSendIsDueAtOnce) {
  SentHandlerFixture f;
  WithRTT(f, Ms(100), Duration());
  // A WINDOW_UPDATE is retransmittable but does not move the send times.
  ASSERT_FALSE(f.Send(1, {"window_update"}));
  EXPECT_TRUE(f.handler->GetLastRetransmittablePacketSendTime().IsZero());
  f.clock.Advance(Ms(150));
  EXPECT_FALSE(f.Alarm());
  Time alarm = f.handler->GetAlarmTimeout();
  EXPECT_FALSE(alarm.IsZero());
  // The last retransmittable send time is zero, so the probe time is the zero time plus the
  // timeout. That is nonzero, hence an armed alarm, but far in the past, hence due immediately.
  EXPECT_TRUE(alarm < f.t0);
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{1}));
}

// A packet holding just this frame stays in the history but does not arm an alarm, and running the
// alarm leaves it there.
TEST(SentPacketAlarm, OnlyPathInfoOutstanding) {
  SentHandlerFixture f;
  ASSERT_FALSE(f.Send(1, {"path_info"}));
  EXPECT_EQ(f.AlarmAt(), "unset");
  f.clock.Advance(Ms(500));
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.AlarmAt(), "unset");
  EXPECT_EQ(f.History(), (PNs{1}));
  EXPECT_TRUE(f.controller->Take().size() == 1);  // just the send
}

// A batched controller gets one event per alarm in place of separate loss calls. The number after
// "Event" is the bytes in flight once the losses are removed: 3000 - 1000 = 2000 for the probe at
// 202 ms.
TEST(SentPacketAlarm, BatchedController) {
  SentHandlerFixture f(/*batched=*/true);
  WithRTT(f, Ms(100), Duration());
  f.SendRange(1, 3, Ms(1));
  f.clock.Advance(Ms(148));
  f.controller->Take();
  EXPECT_FALSE(f.Alarm());  // a loss alarm that finds nothing tells nothing
  EXPECT_TRUE(f.controller->Take().empty());
  f.clock.Advance(Ms(52));
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.controller->Take(), (AlarmCalls{"Event 2000 202ms acked [] lost [3]"}));
  // A loss alarm that finds losses reports them at once.
  ASSERT_FALSE(f.Ack(2, 2, {}, 1, f.clock.Now()));
  f.controller->Take();
  f.clock.Advance(Ms(300));
  // Acknowledging packet 2 left the older packet 1 behind, which armed the loss time again. The
  // next alarm is therefore loss detection and not a probe.
  EXPECT_FALSE(f.handler->GetLossTime().lossTime.IsZero());
  EXPECT_FALSE(f.Alarm());
  EXPECT_EQ(f.controller->Take(), (AlarmCalls{"Event 0 502ms acked [] lost [1]"}));
}

// Losing 1001 tracked packets overflows the list by one, and the oldest, packet 1, is dropped. The
// loss total still counts it.
TEST(SentPacketReinject, ListKeepsTheNewest1000) {
  SentHandlerFixture f;
  for (PacketNumber pn = 1; pn <= 1001; ++pn) {
    ASSERT_FALSE(f.Send(pn, {"datagram_ack"}, 100, PacketFlagTrack));
  }
  f.handler->SetInflightAsLost();
  f.CheckInvariant();
  EXPECT_EQ(f.impl->ReinjectList().Len(), 1000u);
  EXPECT_EQ(f.impl->ReinjectList().Front()->Value.PacketNumber, 2u);
  EXPECT_EQ(f.impl->ReinjectList().Back()->Value.PacketNumber, 1001u);
  DebugSentPacket d = f.handler->GetDebugStatistics();
  EXPECT_EQ(d.ReinjectPackets, 1000);
  EXPECT_EQ(d.LatestReinject, 1001);
  EXPECT_EQ(d.Losses, 1001u);
  EXPECT_EQ(f.handler->GetLossRateStats().latestLoss, 0u);
}

TEST(SentPacketReinject, GarbageAfterOneSecond) {
  SentHandlerFixture f;
  ASSERT_FALSE(f.Send(1, {"datagram_ack"}, 100, PacketFlagTrack));
  f.clock.Advance(Ms(500));
  ASSERT_FALSE(f.Send(2, {"datagram_ack"}, 100, PacketFlagTrack));
  f.handler->SetInflightAsLost();
  EXPECT_EQ(f.Reinjected(), (PNs{1, 2}));
  f.clock.Advance(Ms(500));
  f.handler->GarbageReinjectPackets();
  EXPECT_EQ(f.Reinjected(), (PNs{1, 2}));  // exactly 1 s stays
  f.clock.Advance(Duration::Nanoseconds(1));
  f.handler->GarbageReinjectPackets();
  // Age runs from the send time, not from entry into the list. Both packets entered at 500 ms, but
  // packet 1 was sent at 0 and packet 2 at 500 ms, so just the first has passed one second.
  EXPECT_EQ(f.Reinjected(), (PNs{2}));
  f.clock.Advance(Ms(500));
  f.handler->GarbageReinjectPackets();
  EXPECT_TRUE(f.Reinjected().empty());
  EXPECT_EQ(f.handler->GetDebugStatistics().ReinjectPackets, 0);
}

// A path that fails hands its records to the other paths once: the mark stays with each record
// through its loss into the retransmission queue, and a record sent after it carries none.
TEST(SentPacketReinject, RequeuedMarkSurvivesTheLoss) {
  SentHandlerFixture f;
  ASSERT_FALSE(f.Send(1));
  ASSERT_FALSE(f.Send(2, {"datagram_ack"}, 500, PacketFlagTrack));
  f.clock.Advance(Ms(100));
  ASSERT_FALSE(f.Send(3));
  ASSERT_FALSE(f.Send(4));
  f.clock.Advance(Ms(51));
  // At 151 ms packets 1 and 2 are lost and packets 3 and 4, 51 ms old, are not. Packet 1 goes to
  // the retransmission queue and packet 2 to the reinjection list, so the marking has to cover all
  // three containers.
  f.DetectLost();
  f.handler->MarkInflightRequeued();
  f.handler->SetInflightAsLost();
  ASSERT_FALSE(f.Send(5));
  std::vector<std::pair<PacketNumber, bool>> marks;
  for (const auto& p : f.handler->GetInflightPackets().packets) {
    marks.emplace_back(p.PacketNumber, p.Requeued);
  }
  // The listing goes through the retransmission queue, then the reinjection list, then the
  // history. Packets 3 and 4 have joined the queue behind 1, which puts them before 2.
  const std::vector<std::pair<PacketNumber, bool>> want = {
      {1, true}, {3, true}, {4, true}, {2, true}, {5, false}};
  EXPECT_EQ(marks, want);
}

TEST(SentPacketReinject, InflightPacketsAndCleaning) {
  SentHandlerFixture f;
  ASSERT_FALSE(f.Send(1));
  ASSERT_FALSE(f.Send(2, {"datagram_ack"}, 500, PacketFlagTrack));
  f.clock.Advance(Ms(100));
  ASSERT_FALSE(f.Send(3));
  ASSERT_FALSE(f.Send(4));
  f.clock.Advance(Ms(51));
  f.DetectLost();
  InflightPackets in = f.handler->GetInflightPackets();
  EXPECT_EQ(in.retransmissionQueueLen, 1);
  EXPECT_EQ(in.historyLen, 2);
  EXPECT_EQ(in.reinjectLen, 1);
  PNs order;
  for (const auto& p : in.packets) order.push_back(p.PacketNumber);
  EXPECT_EQ(order, (PNs{1, 2, 3, 4}));
  EXPECT_EQ(f.handler->GetInflightPackets().packets.size(), 4u);  // nothing was removed

  f.controller->Take();
  // Cleaning empties the history and the retransmission queue without reporting losses to the
  // controller, and it leaves the reinjection list alone. That list needs its own cleaning call
  // below.
  f.handler->CleanInflightPackets();
  f.CheckInvariant();
  EXPECT_TRUE(f.controller->Take().empty());
  EXPECT_EQ(f.handler->GetBytesInFlight(), 0u);
  EXPECT_FALSE(f.handler->HasInflightPackets());
  EXPECT_FALSE(f.handler->DequeuePacketForRetransmission());
  EXPECT_EQ(f.Reinjected(), (PNs{2}));
  EXPECT_TRUE(f.handler->HasSentPackets());  // a reinjected packet counts
  f.handler->CleanReinjectPackets();
  EXPECT_TRUE(f.Reinjected().empty());
  // The empty dequeue above and the records discarded by cleaning do not count as retransmissions.
  EXPECT_EQ(f.handler->GetStatistics().retransmissions, 0u);
}

TEST(SentPacketRetransmission, QueueIsFirstInFirstOut) {
  SentHandlerFixture f;
  f.SendRange(1, 3);
  f.handler->SetInflightAsLost();
  Packet dup;
  dup.PacketNumber = 77;
  f.handler->DuplicatePacket(dup);
  // Queued packets count as outstanding, and the limit is reached at equality: three lost plus one
  // duplicate make 4, so a limit of 4 refuses and 5 does not.
  EXPECT_TRUE(f.handler->HasTooManyOutstanding(4));
  EXPECT_FALSE(f.handler->HasTooManyOutstanding(5));
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{1, 2, 3, 77}));
  // The counter goes up when a packet is dequeued, not when it is queued, and an empty queue
  // leaves it unchanged.
  EXPECT_EQ(f.handler->GetStatistics().retransmissions, 4u);
  EXPECT_FALSE(f.handler->DequeuePacketForRetransmission());
  EXPECT_EQ(f.handler->GetStatistics().retransmissions, 4u);
}

TEST(SentPacketSendGate, WindowTrackedLimitAndQueuedRetransmissions) {
  SentHandlerFixture f;
  f.controller->window = 10000;
  f.SendRange(1, 10);  // 10000 bytes in flight
  // Bytes in flight equal to the window still allow a send; one byte more, sent as packet 11,
  // closes the gate.
  EXPECT_TRUE(f.handler->SendingAllowed(false, kDefaultMaxTrackedPackets));
  EXPECT_EQ(f.handler->GetDebugStatistics().CongestionLimits, 0u);
  ASSERT_FALSE(f.Send(11, {"stream"}, 1));
  EXPECT_FALSE(f.handler->SendingAllowed(false, kDefaultMaxTrackedPackets));
  EXPECT_EQ(f.handler->GetDebugStatistics().CongestionLimits, 1u);
  // A true first argument passes over the window check, so the congestion-limit counter does not
  // move either.
  EXPECT_TRUE(f.handler->SendingAllowed(true, kDefaultMaxTrackedPackets));
  EXPECT_EQ(f.handler->GetDebugStatistics().CongestionLimits, 1u);
  f.handler->DuplicatePacket(Packet{});
  // A queued retransmission opens the gate although the window is exceeded, but the check is still
  // made and counted, so the counter reaches 2.
  EXPECT_TRUE(f.handler->SendingAllowed(false, kDefaultMaxTrackedPackets));
  EXPECT_EQ(f.handler->GetDebugStatistics().CongestionLimits, 2u);
  // The tracked limit holds whatever the window says.
  EXPECT_FALSE(f.handler->SendingAllowed(true, 12));
  // Eleven packets in the history and one in the queue make 12 tracked. Sending needs a count
  // below the limit, so 12 refuses and 13 allows.
  EXPECT_TRUE(f.handler->SendingAllowed(true, 13));
  EXPECT_FALSE(f.handler->SendingAllowed(true, 0));
  EXPECT_FALSE(f.handler->SendingAllowed(true, -1));

  SentHandlerFixture none(false, "none");
  none.controller->window = 1000;
  none.SendRange(1, 5);
  // With this controller name the window does not limit sending: 5000 bytes are in flight against
  // a window of 1000, and no limit is counted.
  EXPECT_TRUE(none.handler->SendingAllowed(false, kDefaultMaxTrackedPackets));
  EXPECT_EQ(none.handler->GetDebugStatistics().CongestionLimits, 0u);
}

TEST(SentPacketStopWaiting, Frames) {
  SentHandlerFixture f;
  EXPECT_EQ(f.handler->GetStopWaitingFrame(false), nullptr);
  auto forced = f.handler->GetStopWaitingFrame(true);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(forced->LeastUnacked, 0u);
  // A forced request with nothing new returns the previous frame object itself, not an equal copy.
  EXPECT_EQ(f.handler->GetStopWaitingFrame(true), forced);

  f.SendRange(1, 5);
  ASSERT_FALSE(f.Ack(3, 1, {}, 1, f.clock.Now()));
  auto sw = f.handler->GetStopWaitingFrame(false);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->LeastUnacked, 4u);
  // An unforced request hands out a given value once. It returns null until the least
  // unacknowledged number rises again.
  EXPECT_EQ(f.handler->GetStopWaitingFrame(false), nullptr);
  EXPECT_EQ(f.handler->GetStopWaitingFrame(true), sw);

  // A packet entering the retransmission queue raises it too.
  f.handler->SetInflightAsLost();
  EXPECT_EQ(f.DrainRetransmissions(), (PNs{4, 5}));
  auto sw2 = f.handler->GetStopWaitingFrame(false);
  ASSERT_NE(sw2, nullptr);
  EXPECT_EQ(sw2->LeastUnacked, 6u);
}

TEST(SentPacketHandlerGetters, LeastUnacked) {
  SentHandlerFixture f;
  EXPECT_EQ(f.handler->GetLeastUnacked(), 1u);
  f.SendRange(1, 4);
  EXPECT_EQ(f.handler->GetLeastUnacked(), 1u);
  ASSERT_FALSE(f.Ack(4, 1, {{4, 4}, {1, 2}}, 1, f.clock.Now()));
  // The ranges, newest first, cover 4 and 1 to 2. The gap at 3 holds the value back even though 4
  // is acknowledged.
  EXPECT_EQ(f.handler->GetLeastUnacked(), 3u);
  EXPECT_EQ(f.handler->GetLargestAcked(), 4u);
}

TEST(SentPacketHandlerGetters, ForwardedToController) {
  SentHandlerFixture f;
  f.controller->timeUntilSend = f.t0 + Ms(3);
  f.controller->pacingBudget = false;
  EXPECT_EQ(f.handler->TimeUntilSend(), f.t0 + Ms(3));
  EXPECT_FALSE(f.handler->HasPacingBudget(f.clock.Now()));
  EXPECT_EQ(f.handler->GetBandwidthEstimate(), 8000u);
  EXPECT_EQ(f.handler->GetCongestionInfo(), "recording");
  EXPECT_EQ(f.handler->GetCongestionWindow(), 100000u);
  EXPECT_EQ(f.handler->GetDebugStatistics().CongestionWindows, 100000u);
  f.handler->FreeBandwidthSampler();
  protocol::OptionSwitches cfg;
  cfg.clientConnectionOptions = {{"exitStartupOnLoss", true}};
  f.handler->SetFromConfig(cfg, protocol::PerspectiveClient);
  EXPECT_EQ(f.controller->Take(), (AlarmCalls{"FreeBandwidthSampler", "SetFromConfig true"}));
  f.SendRange(1, 2);
  f.handler->ResetLossRateStats();
  EXPECT_EQ(f.handler->GetLossRateStats().latestSend, 0u);
}

TEST(SentPacketHandlerConstruction, ControllerByName) {
  auto rtt = std::make_shared<congestion::RTTStats>();
  base::ManualClock clock;
  auto cubic = NewSentPacketHandler(rtt, nullptr, "cubic", nullptr, 0, clock);
  // 32 packets of 1460 bytes, times the default outer gain 1280/1024.
  EXPECT_EQ(cubic->GetCongestionWindow(), 32u * 1460u * 5 / 4);
  auto bbr = NewSentPacketHandler(rtt, nullptr, "", nullptr, 0, clock, [] { return uint64_t{3}; });
  EXPECT_GT(bbr->GetCongestionWindow(), 0u);
  // A BBR handler reads its own bytes in flight; drive it through a short exchange.
  for (PacketNumber pn = 1; pn <= 3; ++pn) {
    Packet p;
    p.PacketNumber = pn;
    p.Length = 1200;
    p.Frames = {MakeFrame("stream")};
    ASSERT_FALSE(bbr->SentPacket(p));
  }
  clock.Advance(Ms(30));
  wire::AckFrame ack;
  ack.LargestAcked = 3;
  ack.LowestAcked = 1;
  ASSERT_FALSE(bbr->ReceivedAck(ack, 1, clock.Now()));
  EXPECT_EQ(bbr->GetBytesInFlight(), 0u);
  // The handler writes its sample into the RTT object passed at construction, so the caller's
  // pointer sees the 30 ms between sending and the ACK.
  EXPECT_EQ(rtt->LatestRTT(), Ms(30));
}

TEST(SentPacketHandlerConcurrency, StatisticsReadWhileTheLoopRuns) {
  SentHandlerFixture f;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    // The iteration bound ends the reader even if the flag is never set. The getters run here
    // while the main thread is the one that sends and processes ACKs.
    for (int i = 0; i < 2000000 && !done.load(); ++i) {
      DebugSentPacket d = f.handler->GetDebugStatistics();
      SentStatistics s = f.handler->GetStatistics();
      (void)f.handler->GetLossRateStats();
      (void)f.handler->GetLastSendTime();
      (void)f.handler->GetAlarmTimeout();
      // The first snapshot is taken before the second and the packet count only grows here, so the
      // later value cannot be smaller.
      if (s.packets >= d.Packets) reads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  PacketNumber carrier = 0;
  for (PacketNumber pn = 1; pn <= 2000; ++pn) {
    Packet p;
    p.PacketNumber = pn;
    p.Length = 1000;
    p.Frames = {MakeFrame("stream")};
    ASSERT_FALSE(f.handler->SentPacket(p));
    f.clock.Advance(Ms(1));
    if (pn % 4 == 0) {
      wire::AckFrame ack;
      ack.LargestAcked = pn;
      // Each ACK covers the last three packets of its group of four: at 4 it acknowledges 2 to 4
      // and leaves 1 open. Loss handling thus has work to do while the reader is active.
      ack.LowestAcked = pn - 2;
      ASSERT_FALSE(f.handler->ReceivedAck(ack, ++carrier, f.clock.Now()));
    }
  }
  done.store(true);
  // The join comes before the invariant check, so the handler's internals are examined with no
  // other thread running.
  reader.join();
  f.CheckInvariant();
  EXPECT_EQ(f.handler->GetStatistics().packets, 2000u);
}

}  // namespace
}  // namespace quic::ackhandler::testing
