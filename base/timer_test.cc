#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quic/test_tools/oracle.h"

namespace base {
namespace {

class TimerTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Timer timer{clock};

  // Takes a tick the way every owner does: receive, then SetRead.
  bool TakeTick() {
    if (!timer.Chan().TryRecv()) return false;
    timer.SetRead();
    return true;
  }
};

TEST_F(TimerTest, ZeroDeadlineOnANewTimerKeepsItsArming) {
  // The stored deadline starts as the zero time, so this Reset is the same-deadline no-op.
  timer.Reset(Time());
  timer.Reset(clock.Now() + kMillisecond);
  EXPECT_EQ(timer.DrainCounter(), 0u);
}

TEST_F(TimerTest, NewTimerDoesNotFireUntilReset) {
  clock.Advance(kHour * 24 * 365);
  EXPECT_FALSE(timer.Chan().TryRecv());
  EXPECT_EQ(timer.DrainCounter(), 0u);
  EXPECT_TRUE(timer.Deadline().IsZero());
  EXPECT_FALSE(timer.HasRead());
}

TEST_F(TimerTest, FiresAtDeadlineWithTheClockTime) {
  Time deadline = clock.Now() + kMillisecond * 10;
  timer.Reset(deadline);
  clock.Advance(kMillisecond * 9);
  EXPECT_FALSE(timer.Chan().TryRecv());
  clock.Advance(kMillisecond * 5);
  auto tick = timer.Chan().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, deadline);
  EXPECT_EQ(timer.Deadline(), deadline);
}

TEST_F(TimerTest, SameDeadlineTwiceArmsOnce) {
  Time deadline = clock.Now() + kMillisecond * 10;
  timer.Reset(deadline);
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(kMillisecond * 20);  // fired, not read
  timer.Reset(deadline);             // no-op: a re-arm would count a drain and take the tick out
  EXPECT_EQ(timer.DrainCounter(), 0u);
  EXPECT_EQ(timer.Chan().Size(), 1u);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(TimerTest, SameDeadlineAfterSetReadRearms) {
  Time deadline = clock.Now() + kMillisecond * 10;
  timer.Reset(deadline);
  clock.Advance(kMillisecond * 10);
  ASSERT_TRUE(TakeTick());
  timer.Reset(deadline);  // now in the past: fires at once
  EXPECT_FALSE(timer.HasRead());
  EXPECT_TRUE(TakeTick());
  EXPECT_EQ(timer.DrainCounter(), 0u);
}

TEST_F(TimerTest, UnreadFireCountsOneDrainAndNextReceiveSeesOnlyNewArming) {
  timer.Reset(clock.Now() + kMillisecond * 10);
  clock.Advance(kMillisecond * 10);
  ASSERT_EQ(timer.Chan().Size(), 1u);
  Time second = clock.Now() + kMillisecond * 30;
  timer.Reset(second);
  EXPECT_EQ(timer.DrainCounter(), 1u);
  EXPECT_FALSE(timer.Chan().TryRecv());  // the stale tick is gone
  clock.Advance(kMillisecond * 30);
  auto tick = timer.Chan().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, second);
  EXPECT_FALSE(timer.Chan().TryRecv());
}

TEST_F(TimerTest, ReadFireCountsNoDrain) {
  timer.Reset(clock.Now() + kMillisecond);
  clock.Advance(kMillisecond);
  ASSERT_TRUE(TakeTick());
  timer.Reset(clock.Now() + kMillisecond);
  EXPECT_EQ(timer.DrainCounter(), 0u);
}

TEST_F(TimerTest, ResetBeforeFiringCountsNoDrain) {
  timer.Reset(clock.Now() + kMillisecond * 10);
  timer.Reset(clock.Now() + kMillisecond * 20);
  EXPECT_EQ(timer.DrainCounter(), 0u);
  clock.Advance(kMillisecond * 15);
  EXPECT_FALSE(timer.Chan().TryRecv());  // the first arming was replaced
  clock.Advance(kMillisecond * 5);
  EXPECT_TRUE(timer.Chan().TryRecv());
}

TEST_F(TimerTest, ZeroDeadlineNeverFires) {
  timer.Reset(clock.Now() + kMillisecond * 10);
  timer.Reset(Time());
  clock.Advance(kHour);
  EXPECT_FALSE(timer.Chan().TryRecv());
  EXPECT_TRUE(timer.Deadline().IsZero());
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST_F(TimerTest, ResetAfterZeroCountsADrainOfTheStoppedTimer) {
  // Stopped by the zero deadline, unread: the next Reset counts a drain but finds no tick and
  // must not block.
  timer.Reset(clock.Now() + kMillisecond * 10);
  timer.Reset(Time());
  EXPECT_EQ(timer.DrainCounter(), 0u);
  timer.Reset(clock.Now() + kMillisecond);
  EXPECT_EQ(timer.DrainCounter(), 1u);
  clock.Advance(kMillisecond);
  EXPECT_TRUE(timer.Chan().TryRecv());
}

TEST_F(TimerTest, PastDeadlineFiresAtOnce) {
  Time past = clock.Now() - kSecond;
  timer.Reset(past);
  auto tick = timer.Chan().TryRecv();  // no Advance needed
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, clock.Now());
  EXPECT_EQ(timer.Deadline(), past);
}

TEST_F(TimerTest, StopReportsWhetherItWasArmed) {
  timer.Reset(clock.Now() + kMillisecond);
  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(timer.Stop());
  clock.Advance(kSecond);
  EXPECT_FALSE(timer.Chan().TryRecv());
  timer.Reset(clock.Now() + kMillisecond);
  clock.Advance(kMillisecond);
  EXPECT_FALSE(timer.Stop());  // already fired
}

TEST(TimerRace, NoStaleTickAfterResetWhileTheClockRuns) {
  // Another thread fires due timers all the time; a tick of an old arming must never show up
  // after the Reset that replaced it.
  ManualClock clock;
  Timer timer(clock);
  std::atomic<bool> stop{false};
  std::thread advancer([&] {
    for (int i = 0; i < 1000000 && !stop.load(); ++i) clock.Advance(kMicrosecond * 100);
  });
  for (int i = 0; i < 3000; ++i) {
    timer.Reset(clock.Now() + kMicrosecond * (i % 300));
    if (i % 2 && timer.Chan().TryRecv()) timer.SetRead();
    timer.Reset(Time());
    ASSERT_FALSE(timer.Chan().TryRecv()) << i;
  }
  stop = true;
  advancer.join();
  EXPECT_FALSE(timer.Chan().TryRecv());
}

// The same scripts as testdata/timer_oracle.go, which runs the Reset algorithm over Go's
// own timer: the independent reference for what stop, fire and drain do together.
std::string RunScript(const std::string& script) {
  ManualClock clock;
  Timer timer(clock);
  Time base = clock.Now();
  auto deadline_of = [&](char n) {
    switch (n) {
      case 'p':
        return base - kSecond;
      case 'f':
        return base + kHour;
      case 'g':
        return base + kHour * 2;
      default:
        return Time();
    }
  };
  std::istringstream in(script);
  std::vector<std::string> out;
  for (std::string op; in >> op;) {
    if (op[0] == 'R') {
      timer.Reset(deadline_of(op[1]));
    } else if (op == "W") {
      clock.Advance(Duration());  // past deadlines have fired already; nothing to wait for
    } else if (op == "T") {
      bool took = timer.Chan().TryRecv().has_value();
      timer.SetRead();
      out.push_back(std::string("take=") + (took ? "true" : "false"));
    } else if (op == "S") {
      out.push_back(std::string("stop=") + (timer.Stop() ? "true" : "false"));
    } else if (op == "P") {
      std::string name = "?";
      for (char n : {'p', 'f', 'g', 'z'}) {
        if (deadline_of(n) == timer.Deadline()) name = std::string(1, n);
      }
      out.push_back("drain=" + std::to_string(timer.DrainCounter()) +
                    " len=" + std::to_string(timer.Chan().Size()) +
                    " read=" + (timer.HasRead() ? "true" : "false") + " deadline=" + name);
    }
  }
  std::string line;
  for (const auto& o : out) line += (line.empty() ? "" : " ") + o;
  return line;
}

TEST(TimerOracle, MatchesTheAlgorithmOverGoTimers) {
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  const std::vector<std::string> scripts = {
      "Rf Rf P",                 // the same deadline twice arms once
      "Rp W P Rp P",             // fired unread: the same deadline changes nothing
      "Rp W T P Rp W P",         // after SetRead the same deadline re-arms
      "Rp W Rf P",               // an unread fire counts one drain and empties the queue
      "Rp W Rf Rg P",            // a replaced future arming counts no drain
      "Rz P Rf P",               // zero on a new timer is the same-deadline case
      "Rf Rz P Rf P",            // a stopped timer counts a drain at the next Reset
      "S P Rf S S P",            // stop results
      "Rp W T Rz P Rg P T P",    // read, then stopped: no drain
      "Rp W T Rp W T Rf P S P",  // two readings of the same past deadline
  };
  quic::test_tools::ProcessOptions o;
  o.env = {"GODEBUG=asynctimerchan=1"};
  quic::test_tools::ProcessResult r =
      quic::test_tools::RunGo("base/testdata/timer_oracle.go", scripts, o);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const std::string& text = r.out;
  std::istringstream lines(text);
  for (const auto& s : scripts) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want)) << s;
    EXPECT_EQ(RunScript(s), want) << s;
  }
}

TEST(TimerSystemClock, FiresOnTheRealClock) {
  Timer timer(SystemClock());
  timer.Reset(SystemClock().Now() + kMillisecond);
  auto tick = timer.Chan().Recv();  // the test's time limit is the only bound
  ASSERT_TRUE(tick);
  EXPECT_FALSE(tick->IsZero());
}

TEST(TimerSystemClock, DestroyedWhileArmedIsSafe) {
  for (int i = 0; i < 100; ++i) {
    Timer timer(SystemClock());
    timer.Reset(SystemClock().Now() + kMicrosecond * (i % 10));
  }
}

}  // namespace
}  // namespace base
