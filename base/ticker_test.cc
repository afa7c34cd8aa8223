/*
 * Checks tick times, dropped ticks, stopping and restarting against a manual clock that moves only
 * when a test advances it. Expected values are therefore exact offsets from a saved start time.
 * The last test uses the system clock instead and checks only that ticks arrive, not when.
 */
#include "base/ticker.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {

TEST(Ticker, TicksEveryPeriod) {
  ManualClock clock;
  Time start = clock.Now();
  Ticker ticker(clock, kMillisecond * 10);
  for (int k = 1; k <= 5; ++k) {
    clock.Advance(kMillisecond * 10);
    auto t = ticker.Chan().TryRecv();
    ASSERT_TRUE(t) << k;
    EXPECT_EQ(*t, start + kMillisecond * 10 * k);
  }
  EXPECT_EQ(ticker.Period(), kMillisecond * 10);
}

TEST(Ticker, MissedTicksAreDropped) {
  ManualClock clock;
  Time start = clock.Now();
  Ticker ticker(clock, kMillisecond * 10);
  clock.Advance(kMillisecond * 55);
  auto t = ticker.Chan().TryRecv();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, start + kMillisecond * 10);  // the first one filled the slot
  EXPECT_FALSE(ticker.Chan().TryRecv());     // the four after it were dropped
  // This reaches 60 ms, the sixth boundary. Boundaries count from the origin, so the wait is 5 ms
  // here and not a full period after the 55 ms mark.
  clock.Advance(kMillisecond * 5);
  t = ticker.Chan().TryRecv();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, start + kMillisecond * 60);  // and the schedule kept its phase
}

TEST(Ticker, StopAndReset) {
  ManualClock clock;
  Ticker ticker(clock, kMillisecond * 10);
  ticker.Stop();
  clock.Advance(kSecond);
  EXPECT_FALSE(ticker.Chan().TryRecv());
  // An empty queue shows that Stop cancelled the callback, beyond making it do nothing.
  EXPECT_EQ(clock.Pending(), 0u);
  Time restart = clock.Now();
  ticker.Reset(kMillisecond * 3);
  clock.Advance(kMillisecond * 3);
  auto t = ticker.Chan().TryRecv();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, restart + kMillisecond * 3);
}

TEST(Ticker, NonPositivePeriodNeverTicks) {
  ManualClock clock;
  for (Duration d : {Duration(), -kSecond}) {
    Ticker ticker(clock, d);
    clock.Advance(kSecond);
    EXPECT_FALSE(ticker.Chan().TryRecv());
    EXPECT_EQ(clock.Pending(), 0u);
  }
}

TEST(Ticker, SystemClockTicks) {
  Ticker ticker(SystemClock(), kMillisecond);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.Chan().Recv());
}

}  // namespace
}  // namespace base
