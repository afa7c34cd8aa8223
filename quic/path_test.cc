#include "quic/path.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "quic/internal/crypto/null_aead.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/public_header.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/session.h"
#include "quic/test_tools/discard_conn.h"
#include "quic/test_tools/eventually.h"
#include "quic/test_tools/idle_session.h"
#include "quic/test_tools/null_sealed_packet.h"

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
  std::shared_ptr<Session> sess;
  Path path;
  explicit EnabledPath(Config config = PopulateClientConfig(nullptr))
      : sess(testing::NewIdleClientSession(std::make_shared<testing::DiscardConn>(), &clock,
                                           std::move(config))),
        path(*sess, 1, std::make_shared<testing::DiscardConn>()) {
    // Enabled before its task starts, which then arms its timer once and waits: a test's first
    // wake is the only one, so no late re-arm moves a deadline the test has seen.
    EXPECT_FALSE(path.Health().Enable());
    path.Setup();
    EXPECT_TRUE(test_tools::Eventually(
        [&] { return path.TimerArmedForUsablePath() && path.TimerDeadline() > clock.Now(); }));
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

// Records a tracked packet carrying one DATAGRAM_FLOW frame, the only kind the datagram send
// time follows.
void SendTrackedDatagramPacket(Path& path, protocol::PacketNumber n) {
  ackhandler::Packet p;
  p.PacketNumber = n;
  auto f = std::make_shared<wire::DatagramFlowFrame>();
  f->AckPresent = true;
  p.Frames.push_back(f);
  p.Length = 1200;
  p.EncryptionLevel = protocol::EncryptionForwardSecure;
  p.PacketFlags = ackhandler::PacketFlagTrack;
  EXPECT_FALSE(path.SentPacketHandler().SentDatagramPacket(std::move(p)));
}

// Hands the path a packet from the gateway carrying one frame, sealed as before the handshake.
void ReceiveFromGateway(Session& sess, Path& path, protocol::PacketNumber pn, wire::Frame& frame,
                        base::Time at) {
  wire::PublicHeader h;
  h.ConnectionID = sess.ConnectionID();
  h.PathID = path.PathID();
  h.PacketNumberLen = protocol::PacketNumberLen4;
  h.PacketNumber = pn;
  wire::Frame* frames[] = {&frame};
  ReceivedPacket p;
  ASSERT_FALSE(testing::NullSealedPacket(h, protocol::PerspectiveServer, sess.GetVersion(), frames, p));
  p.remoteAddr = path.Conn().RemoteAddr();
  p.rcvTime = at;
  bool opened = false;
  ASSERT_FALSE(path.HandlePacketImpl(p, opened));
  ASSERT_TRUE(opened);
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

// Polls `pred` for up to `ms` milliseconds of real time.
template <typename Pred>
bool PathTestWithinMs(int ms, Pred pred) {
  for (int i = 0; i < ms; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Under fast switching the path task's timer fires when a silent path's failure alarm comes to
// hold, not at the loop's next event (on a path whose window is full that was the 100 ms ACK
// tick). An arrival moves the instant later: the timer armed for the earlier one fires once in
// vain and takes the new one; an instant that has passed is not armed again.
TEST(PathTimerTest, TheTaskArmsTheFailureAlarmOfASilentPath) {
  struct Case {
    const char* name;
    int64_t schMode;
    bool armed;
  };
  const Case cases[] = {{"fast switching", 6, true}, {"default policy", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = PopulateClientConfig(nullptr);
    config.SchMode = c.schMode;
    EnabledPath fx(std::move(config));
    base::ManualClock& clock = fx.clock;
    Path& path = fx.path;
    const base::Duration ns = base::Duration::Nanoseconds(1);
    const base::Duration lost = path.RTTStats()->MinDelayUntilLost();
    const base::Duration ms = base::Duration::Milliseconds(1);
    path.TouchNetworkActivity(clock.Now());
    // Sent later than the last arrival, so the loss alarm comes after the failure alarm.
    clock.Advance(ms * 100);
    for (protocol::PacketNumber n = 1; n <= 8; ++n) {
      SendStreamPacket(path, n);
      path.NoteSentPacket();
    }
    // Idle RTT statistics: the alarm holds just past the least failure delay.
    const base::Time holds = path.LastNetworkActivityTime() + lost + ns;
    ASSERT_LT(holds, path.SentPacketHandler().GetAlarmTimeout()) << "the loss alarm comes later";
    path.FlushSentPackets();
    if (!c.armed) {
      ASSERT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() > clock.Now(); }));
      EXPECT_NE(path.TimerDeadline(), holds);
      continue;
    }
    ASSERT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() == holds; }))
        << "armed " << (path.TimerDeadline() - clock.Now()).Nanos() << " ns ahead";
    clock.Advance(holds - clock.Now() - ns);
    EXPECT_FALSE(path.MaybeAlarmOnCheck());
    clock.Advance(ns);
    EXPECT_TRUE(path.MaybeAlarmOnCheck()) << "the firing finds the alarm holding";

    // A packet read 80 ms before that instant and handled now moves it 20 ms later.
    path.TouchNetworkActivity(clock.Now() - ms * 80);
    const base::Time later = path.LastNetworkActivityTime() + lost + ns;
    // The firing's own re-arm comes before the pass: a wake still pending once the clock has
    // moved would re-arm in its place. Such a re-arm arms an instant it overtook for now, which
    // the manual clock runs at its next Advance.
    auto fired = [&](uint64_t n) {
      return PathTestWithinMs(20000, [&] {
        clock.Advance(base::Duration());
        return path.TimerCount() >= n && path.TimerDeadline() > clock.Now();
      });
    };
    ASSERT_TRUE(fired(1)) << "armed " << (path.TimerDeadline() - clock.Now()).Nanos()
                          << " ns ahead";
    path.FlushSentPackets();
    EXPECT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() == later; }))
        << "armed " << (path.TimerDeadline() - clock.Now()).Nanos() << " ns ahead";
    clock.Advance(later - clock.Now());
    ASSERT_TRUE(fired(2)) << "armed " << (path.TimerDeadline() - clock.Now()).Nanos()
                          << " ns ahead";
    path.FlushSentPackets();
    EXPECT_TRUE(PathTestWithinMs(20000, [&] { return path.TimerDeadline() > clock.Now(); }))
        << "armed " << (path.TimerDeadline() - clock.Now()).Nanos() << " ns ahead";
    EXPECT_GT(path.TimerDeadline(), clock.Now() + kPathTimerMin) << "the passed instant re-armed";
  }
}

// A demoted path whose data in flight went to the other paths keeps a loss alarm in the past,
// which the loop ignores while the path is down: its timer stays quiet instead of firing
// every 5 ms, and takes its deadline again once the path is restored.
TEST(PathTimerTest, ADemotedPathsTimerWaitsUntilItIsRestored) {
  EnabledPath fx;
  base::ManualClock& clock = fx.clock;
  Path& path = fx.path;
  for (protocol::PacketNumber n : {1, 2}) {
    SendStreamPacket(path, n);
    path.NoteSentPacket();
  }
  path.FlushSentPackets();
  ASSERT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() > clock.Now(); }));

  ASSERT_TRUE(path.Health().OnPeerRTT(base::Duration::Seconds(3600), clock.Now(), true).changed);
  ASSERT_NE(path.State(), kPathOK);
  path.SentPacketHandler().SetInflightAsLost();
  path.FlushSentPackets();
  // The task has seen the flush before the clock moves.
  ASSERT_TRUE(test_tools::Eventually([&] { return !path.TimerArmedForUsablePath(); }));
  // The loss alarm the packets set, now in the past.
  const base::Time alarm = path.SentPacketHandler().GetAlarmTimeout();
  ASSERT_FALSE(alarm.IsZero());
  clock.Advance(alarm - clock.Now() + base::Duration::Milliseconds(1));
  const uint64_t before = path.TimerCount();
  int rearmed = 0;
  for (int i = 0; i < 10; ++i) {
    clock.Advance(base::Duration::Milliseconds(5));
    rearmed += PathTestWithinMs(100, [&] { return path.TimerDeadline() > clock.Now(); });
  }
  EXPECT_EQ(path.TimerCount() - before, 0u) << rearmed << " of 10 steps re-armed the timer";

  ASSERT_TRUE(path.Health().OnPeerRTT(base::Duration::Milliseconds(50), clock.Now(), true).changed);
  ASSERT_EQ(path.State(), kPathOK);
  path.FlushSentPackets();
  EXPECT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() > clock.Now(); }));
}

// A silent path under fast switching that nothing demotes (no other path could take its data)
// stays usable with data in flight past its failure instant, while the loop goes on passing
// every millisecond. The passed instant must not wake the task at each pass: its re-arm moves a
// deadline less than 5 ms ahead to 5 ms from now, so the loss alarm would never fire.
TEST(PathTimerTest, ASilentUndemotablePathsLossAlarmFiresWhileTheLoopPasses) {
  Config config = PopulateClientConfig(nullptr);
  config.SchMode = 6;
  EnabledPath fx(std::move(config));
  base::ManualClock& clock = fx.clock;
  Path& path = fx.path;
  auto& h = path.SentPacketHandler();
  const base::Duration ms = base::Duration::Milliseconds(1);
  const base::Time heard = clock.Now();
  path.TouchNetworkActivity(heard);
  clock.Advance(ms * 100);
  for (protocol::PacketNumber n = 1; n <= 8; ++n) {
    SendStreamPacket(path, n);
    path.NoteSentPacket();
  }
  const base::Time holds = heard + path.RTTStats()->MinDelayUntilLost();
  const base::Time loss = h.GetAlarmTimeout();
  ASSERT_LT(holds, loss) << "the failure instant comes first";
  // Before the idle time-out, which ends the session anyway.
  ASSERT_LT(loss + ms * 20, heard + base::Duration::Seconds(1));
  path.FlushSentPackets();
  ASSERT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() > clock.Now(); }));

  uint64_t fired = path.TimerCount();
  base::Time handled;  // when a firing found the loss alarm due
  while (handled.IsZero() && clock.Now() < loss + ms * 20) {
    clock.Advance(ms);
    ASSERT_TRUE(test_tools::Eventually([&] { return path.TimerDeadline() > clock.Now(); }));
    if (path.TimerCount() != fired) {
      fired = path.TimerCount();
      if (!(clock.Now() < loss)) {
        handled = clock.Now();
        EXPECT_FALSE(h.OnAlarm());
      }
    }
    const base::Time armed = path.TimerDeadline();
    path.FlushSentPackets();  // the end of the loop's pass
    // A task the pass woke re-arms before the clock moves on (waited for, not counted on).
    (void)PathTestWithinMs(3, [&] { return path.TimerDeadline() != armed; });
  }
  EXPECT_EQ(path.State(), kPathOK);
  ASSERT_FALSE(handled.IsZero()) << "the loss alarm had not fired 20 ms past its time";
  EXPECT_LE(handled - loss, kPathTimerMin);
  // The failure instant, the 200 ms clamp and the loss alarm: no firing every 5 ms.
  EXPECT_LE(path.TimerCount(), 6u);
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

// Records a sent packet carrying one WINDOW_UPDATE frame, which an idle path's ACK step takes.
void SendWindowUpdatePacket(Path& path, protocol::PacketNumber n) {
  ackhandler::Packet p;
  p.PacketNumber = n;
  auto f = std::make_shared<wire::WindowUpdateFrame>();
  f->StreamID = 5;
  f->ByteOffset = 1 << 20;
  p.Frames.push_back(f);
  p.Length = 60;
  p.EncryptionLevel = protocol::EncryptionForwardSecure;
  EXPECT_FALSE(path.SentPacketHandler().SentPacket(std::move(p)));
}

// A dead path that sends nothing more (its window is full, or it is an idle path whose only
// packet is a window update) never has a send past the failure delay: the periodic check takes
// now as the send time while data is in flight, and only then. The send-time question keeps
// its answer.
TEST(PathAlarmTest, ASilentPathWithDataInFlightIsRaisedAtTheCheck) {
  struct Case {
    const char* name;
    int packets;
    void (*send)(Path&, protocol::PacketNumber);
  };
  const Case cases[] = {
      {"full window of stream packets", 8, SendStreamPacket},
      {"one window update on an idle path", 1, SendWindowUpdatePacket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnabledPath fx;
    base::ManualClock& clock = fx.clock;
    Path& path = fx.path;
    const base::Duration lost = path.RTTStats()->MinDelayUntilLost();
    const base::Duration ns = base::Duration::Nanoseconds(1);
    path.TouchNetworkActivity(clock.Now());
    for (int i = 1; i <= c.packets; ++i) c.send(path, i);
    clock.Advance(lost);
    EXPECT_FALSE(path.MaybeAlarmOnCheck()) << "silent exactly the delay";
    clock.Advance(ns);
    EXPECT_TRUE(path.MaybeAlarmOnCheck()) << "silent just past the delay, data in flight";
    EXPECT_FALSE(path.MaybeAlarm()) << "nothing was sent past the delay";

    path.TouchNetworkActivity(clock.Now());
    EXPECT_FALSE(path.MaybeAlarmOnCheck()) << "a packet arrived";
    clock.Advance(lost + ns);
    ReceivedPacket waiting;
    waiting.buffer = PacketBuffer::Take();
    waiting.rcvTime = clock.Now();
    fx.sess->HandlePacket(std::move(waiting));
    EXPECT_FALSE(path.MaybeAlarmOnCheck()) << "a packet waits to be handled";
  }
}

// Nothing in flight: a quiet path is an idle one, not a dead one.
TEST(PathAlarmTest, AnIdlePathIsNotRaisedAtTheCheck) {
  EnabledPath fx;
  base::ManualClock& clock = fx.clock;
  Path& path = fx.path;
  path.TouchNetworkActivity(clock.Now());
  SendStreamPacket(path, 1);
  wire::AckFrame ack;
  ack.LargestAcked = 1;
  ack.LowestAcked = 1;
  ASSERT_FALSE(path.SentPacketHandler().ReceivedAck(ack, 1, clock.Now()));
  ASSERT_EQ(path.SentPacketHandler().GetBytesInFlight(), 0u);
  clock.Advance(path.RTTStats()->MaxDelayUntilFailed() * 4);
  EXPECT_FALSE(path.MaybeAlarmOnCheck());
}

// A tail-loss probe moves a path's only outstanding packet to the retransmission queue: the
// history is empty, yet nothing answered the packet. That is no idle path; its silence still
// counts from the last arrival. An ACK of the moved packet that comes late after all, or the
// path's demotion, ends the question (and so does the frames' leaving on another path, which
// the send pass tells the handler).
TEST(PathAlarmTest, APacketMovedAwayByAProbeKeepsThePathSilent) {
  enum class End { kNothing, kLateAck, kDemoted };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"nothing answers", End::kNothing},
      {"the probed packet's ACK comes late", End::kLateAck},
      {"the path was demoted", End::kDemoted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnabledPath fx;
    base::ManualClock& clock = fx.clock;
    Path& path = fx.path;
    auto& h = path.SentPacketHandler();
    const base::Duration ms = base::Duration::Milliseconds(1);
    const base::Duration ns = base::Duration::Nanoseconds(1);
    const base::Duration lost = path.RTTStats()->MinDelayUntilLost();
    // Echo traffic: packet 1 is answered after 20 ms while packet 2 is out, so the next alarm
    // is a tail-loss probe 40 ms after packet 2, well inside the failure delay.
    SendStreamPacket(path, 1);
    SendStreamPacket(path, 2);
    clock.Advance(ms * 20);
    const base::Time heard = clock.Now();
    path.TouchNetworkActivity(heard);
    wire::AckFrame ack;
    ack.LargestAcked = 1;
    ack.LowestAcked = 1;
    ASSERT_FALSE(h.ReceivedAck(ack, 1, heard));
    const base::Time probe = h.GetAlarmTimeout();
    ASSERT_FALSE(probe.IsZero());
    ASSERT_LT(probe, heard + lost);
    clock.Advance(probe - clock.Now());
    ASSERT_FALSE(h.OnAlarm());
    ASSERT_EQ(h.GetDebugStatistics().TlpCount, 1u);
    ASSERT_FALSE(h.HasSentPackets()) << "the probe moved the only packet away";
    (void)h.DequeuePacketForRetransmission();  // taken back, not yet sent anywhere
    EXPECT_FALSE(path.MaybeAlarmOnCheck());

    switch (c.end) {
      case End::kNothing:
        clock.Advance(heard + lost - clock.Now());
        EXPECT_FALSE(path.MaybeAlarmOnCheck()) << "silent exactly the delay";
        clock.Advance(ns);
        EXPECT_TRUE(path.MaybeAlarmOnCheck()) << "silent past the delay since the last arrival";
        EXPECT_EQ(path.LastNetworkActivityTime(), heard);
        break;
      case End::kLateAck: {
        clock.Advance(ms * 10);
        path.TouchNetworkActivity(clock.Now());
        ack.LargestAcked = 2;
        ack.LowestAcked = 1;
        ASSERT_FALSE(h.ReceivedAck(ack, 2, clock.Now()));
        clock.Advance(path.RTTStats()->MaxDelayUntilFailed() * 4);
        EXPECT_FALSE(path.MaybeAlarmOnCheck()) << "everything sent was answered: an idle path";
        break;
      }
      case End::kDemoted:
        h.SetInflightAsLost();
        clock.Advance(path.RTTStats()->MaxDelayUntilFailed() * 4);
        EXPECT_FALSE(path.MaybeAlarmOnCheck()) << "a restored path starts afresh";
        break;
    }
  }
}

// A loop held up by the machine finds packets the readers took meanwhile waiting for it; they
// may be this path's, so the silence is not judged while any wait.
TEST(PathAlarmTest, PacketsWaitingToBeHandledHoldTheAlarm) {
  EnabledPath fx;
  Path& path = fx.path;
  path.TouchNetworkActivity(fx.clock.Now());
  fx.clock.Advance(path.RTTStats()->MaxDelayUntilFailed() * 2);
  SendStreamPacket(path, 1);
  ASSERT_TRUE(path.MaybeAlarm()) << "silent past the delay, nothing waiting";
  ReceivedPacket waiting;
  waiting.buffer = PacketBuffer::Take();
  waiting.rcvTime = fx.clock.Now();
  fx.sess->HandlePacket(std::move(waiting));
  ASSERT_TRUE(fx.sess->ReceivedPacketsWaiting());
  EXPECT_FALSE(path.MaybeAlarm()) << "a packet waits to be handled";
}

// A gateway that demoted its side of a live path acknowledges nothing on it and only probes it.
// Those probe requests are no activity, yet they prove the path carries packets: the alarm must
// not fail this side on that silence (which would demote the path at both ends and make the two
// sides take turns), whatever kind of send moves the alarm's send time. Once the probes stop
// too, the alarm fires as before, and the probes never count for the time-out's own test.
TEST(PathAlarmTest, APathThatReceivesProbesIsNotFailed) {
  struct Case {
    const char* name;
    void (*send)(Path&, protocol::PacketNumber);
  };
  const Case cases[] = {
      {"stream sends", SendStreamPacket},
      {"tracked datagram sends", SendTrackedDatagramPacket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnabledPath fx;
    base::ManualClock& clock = fx.clock;
    Path& path = fx.path;
    const base::Duration lost = path.RTTStats()->MinDelayUntilLost();
    const base::Duration ms = base::Duration::Milliseconds(1);
    protocol::PacketNumber next = 1, received = 1;
    const base::Time t0 = clock.Now();
    path.TouchNetworkActivity(t0);
    c.send(path, next++);

    wire::PingFrame probe;
    probe.Code = wire::kPingRequest;
    // The peer probes every 100 ms tick while it keeps the path demoted.
    for (int tick = 1; tick <= 3; ++tick) {
      clock.Advance(ms * 100);
      probe.SeqID = static_cast<uint16_t>(tick);
      ReceiveFromGateway(*fx.sess, path, received++, probe, clock.Now());
      clock.Advance(ms * 10);
      c.send(path, next++);
      EXPECT_FALSE(path.MaybeAlarm()) << "probed " << tick << " times, last 10 ms before the send";
    }
    EXPECT_EQ(path.LastNetworkActivityTime(), t0) << "a probe request is no activity";

    // The probes stop as well: silent for longer than the delay.
    clock.Advance(lost);
    c.send(path, next++);
    EXPECT_TRUE(path.MaybeAlarm()) << "nothing arrived for " << (lost + ms * 10).Nanos() << " ns";
  }
}

// A path this side demoted still acknowledges what the peer sends on it: the ACK step probes it
// and sends the pending ACK as well, while a usable path's step does what it always did.
TEST(PathAckStepTest, ADemotedPathStillAcknowledgesWhatArrives) {
  struct Case {
    const char* name;
    bool demote, step;
  };
  const Case cases[] = {
      {"ok, no step: the ACK is due", false, false},
      {"ok, the step", false, true},
      {"potentially failed, no step: the ACK is due", true, false},
      {"potentially failed, the step", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnabledPath fx;
    Path& path = fx.path;
    if (c.demote) {
      (void)path.Health().StopSendingPackets(fx.clock.Now());
      ASSERT_EQ(path.State(), PathState::kPotentiallyFailed);
    }
    // Two retransmittable packets make the ACK due at once.
    wire::BlockedFrame blocked;
    for (protocol::PacketNumber pn = 1; pn <= 2; ++pn) {
      ReceiveFromGateway(*fx.sess, path, pn, blocked, fx.clock.Now());
    }
    if (c.step) path.SendAckFrame();
    EXPECT_EQ(path.ReceivedPacketHandler().GetAckFrame() == nullptr, c.step)
        << (c.step ? "the step left the ACK pending" : "no ACK was due");
  }
}

}  // namespace
}  // namespace quic
