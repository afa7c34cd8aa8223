#include "quic/path.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/session.h"
#include "quic/test_tools/discard_conn.h"
#include "quic/test_tools/eventually.h"
#include "quic/test_tools/idle_session.h"

namespace quic {
namespace {

TEST(PathTimerTest, EarliestSetDeadlineClampedToFiveAndTwoHundredMilliseconds) {
  const base::Time now = base::Time::FromNanos(1'000'000'000);
  auto ms = [](int64_t n) { return base::Duration::Milliseconds(n); };
  const base::Time zero;
  struct Case {
    const char* name;
    base::Time idle, ack, loss;
    base::Duration want;
  };
  const Case cases[] = {
      {"idle only, far ahead: 200 ms", now + ms(10000), zero, zero, ms(200)},
      {"idle 50 ms", now + ms(50), zero, zero, ms(50)},
      {"ack earlier", now + ms(50), now + ms(20), zero, ms(20)},
      {"loss earliest", now + ms(50), now + ms(20), now + ms(10), ms(10)},
      {"1 ms ahead: 5 ms", now + ms(1), zero, zero, ms(5)},
      {"in the past: 5 ms", now + ms(-30), zero, zero, ms(5)},
      {"exactly 5 ms", now + ms(5), zero, zero, ms(5)},
      {"exactly 200 ms", now + ms(200), zero, zero, ms(200)},
      {"unset alarms are not taken", now + ms(70), zero, zero, ms(70)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathTimerDeadline(now, c.idle, c.ack, c.loss) - now, c.want) << c.name;
  }
}

// Path 1 of a session nobody answers, enabled, on a clock that moves only when told.
struct EnabledPath {
  base::ManualClock clock;
  std::shared_ptr<Session> sess =
      testing::NewIdleClientSession(std::make_shared<testing::DiscardConn>(), &clock);
  Path path{*sess, 1, std::make_shared<testing::DiscardConn>()};
  EnabledPath() {
    path.Setup();
    EXPECT_FALSE(path.Health().Enable());
  }
};

// Records a sent packet carrying one STREAM frame.
void SendStreamPacket(Path& path, protocol::PacketNumber n) {
  ackhandler::Packet p;
  p.PacketNumber = n;
  p.Frames.push_back(std::make_shared<wire::StreamFrame>());
  p.Length = 1200;
  p.EncryptionLevel = protocol::EncryptionForwardSecure;
  EXPECT_FALSE(path.SentPacketHandler().SentPacket(std::move(p)));
}

// The loop moves a path's loss alarm between two ACK ticks (a packet sent, another sent later,
// both acknowledged); after each pass the path task's timer holds the new deadline, never one
// left over from the last tick. The clock stands still, so every alarm within the 5-200 ms
// clamp is the deadline itself.
TEST(PathTimerTest, TheTaskTakesTheDeadlineWhenTheLoopMovesIt) {
  EnabledPath fx;
  base::ManualClock& clock = fx.clock;
  Path& path = fx.path;
  auto& sph = path.SentPacketHandler();
  auto send = [&](protocol::PacketNumber n) {
    SendStreamPacket(path, n);
    path.NoteSentPacket();
  };
  // What the task must arm once it has seen the pass.
  auto armed = [&](const char* step) {
    const base::Time want =
        PathTimerDeadline(clock.Now(), clock.Now() + base::Duration::Seconds(10),
                          path.ReceivedPacketHandler().GetAlarmTimeout(), sph.GetAlarmTimeout());
    path.FlushSentPackets();
    EXPECT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() == want; }))
        << step << ": armed " << (path.TimerDeadline() - clock.Now()).Nanos() << " ns ahead, want "
        << (want - clock.Now()).Nanos();
  };

  // The handler sets its alarm before it records a packet: the second send arms it.
  send(1);
  send(2);
  const base::Time first = sph.GetAlarmTimeout();
  ASSERT_FALSE(first.IsZero());
  ASSERT_LT(first - clock.Now(), kPathTimerMax);
  armed("two packets");

  clock.Advance(base::Duration::Milliseconds(3));
  wire::AckFrame ack;
  ack.LargestAcked = 1;
  ack.LowestAcked = 1;
  ASSERT_FALSE(sph.ReceivedAck(ack, 1, clock.Now()));
  ASSERT_NE(sph.GetAlarmTimeout(), first);
  armed("the first acknowledged 3 ms later");

  ack.LargestAcked = 2;
  ASSERT_FALSE(sph.ReceivedAck(ack, 2, clock.Now()));
  ASSERT_TRUE(sph.GetAlarmTimeout().IsZero());
  armed("nothing in flight");
}

// The fast-switching alarm on a path that carries streams only: it fires once something was
// sent later than the failure delay after the last packet arrived, and an arrival or an empty
// history calms it.
TEST(PathAlarmTest, StreamSendsLongAfterTheLastArrivalRaiseIt) {
  EnabledPath fx;
  base::ManualClock& clock = fx.clock;
  Path& path = fx.path;
  const base::Duration lost = path.RTTStats()->MinDelayUntilLost();
  ASSERT_GT(lost, base::Duration());
  // No RTT sample yet: the delay is the loss delay itself.
  ASSERT_LT(lost, path.RTTStats()->MaxDelayUntilFailed());
  protocol::PacketNumber next = 1;
  auto sendAfter = [&](base::Duration d) {
    clock.Advance(d);
    SendStreamPacket(path, next++);
  };
  const base::Duration ns = base::Duration::Nanoseconds(1);
  path.TouchNetworkActivity(clock.Now());
  sendAfter(lost);
  EXPECT_FALSE(path.MaybeAlarm()) << "sent exactly the delay after the last arrival";
  sendAfter(ns);
  EXPECT_TRUE(path.MaybeAlarm()) << "sent just past the delay";
  EXPECT_TRUE(path.SentPacketHandler().GetLastDatagramSendTime().IsZero());
  path.TouchNetworkActivity(clock.Now());
  EXPECT_FALSE(path.MaybeAlarm()) << "a packet arrived since";
  sendAfter(lost + ns);
  EXPECT_TRUE(path.MaybeAlarm());
  // Everything acknowledged: nothing outstanding, so the silence proves nothing.
  wire::AckFrame ack;
  ack.LargestAcked = next - 1;
  ack.LowestAcked = 1;
  ASSERT_FALSE(path.SentPacketHandler().ReceivedAck(ack, 1, clock.Now()));
  ASSERT_FALSE(path.SentPacketHandler().HasSentPackets());
  clock.Advance(lost * 2);
  EXPECT_FALSE(path.MaybeAlarm());
  EXPECT_EQ(path.LastNetworkActivityTime(), clock.Now());
}

}  // namespace
}  // namespace quic
