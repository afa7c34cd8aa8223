#include "quic/read_hold.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace quic {
namespace {

using base::Duration;
using base::Time;

constexpr size_t kBatch = 16;

struct Read {
  Duration after;  // since the previous read ended
  size_t got;
  bool held;  // whether the next read waits
};

struct HoldCase {
  std::string name;
  size_t warm;  // reads of one datagram each `warmGap` apart before the pattern
  Duration warmGap;
  std::vector<Read> reads;
};

// Each read is checked in turn after a warm-up that sets the pace.
TEST(ReadHoldTest, HoldsOnlyWhileDatagramsComeCloserThanHalfTheHold) {
  auto us = [](int64_t n) { return Duration::Microseconds(n); };
  const Duration ms = Duration::Milliseconds(1);
  const std::vector<HoldCase> cases = {
      {"a steady 250 us pace holds, and a held read of four keeps it",
       40,
       us(250),
       {{us(250), 1, true}, {ms, 4, true}, {ms, 4, true}}},
      {"the hold is a millisecond from the read's end", 40, us(250), {{ms + us(10), 4, true}}},
      {"sparse datagrams are never held",
       60,
       Duration::Milliseconds(5),
       {{Duration::Milliseconds(5), 1, false}, {us(600), 1, false}}},
      {"after a quiet spell the first datagram is read and the next read is not held",
       40,
       us(250),
       {{Duration::Seconds(1), 1, false}, {us(250), 1, false}}},
      {"the pace comes back after a few close reads",
       40,
       us(250),
       {{Duration::Seconds(1), 1, false},
        {ms, 4, false},
        {ms, 4, false},
        {ms, 4, false},
        {ms, 4, false},
        {ms, 4, true}}},
      {"a full batch means more are queued: read at once", 40, us(250), {{ms, kBatch, false}}},
      {"a pace that would fill a batch within the hold is left to the reads",
       40,
       us(20),
       {{us(20), 1, false}, {us(300), 15, false}}},
      {"a read that got nothing changes nothing", 40, us(250), {{us(250), 0, false}}},
      {"from the start, no hold until the pace shows", 0, Duration(), {{us(250), 1, false}}},
      {"two held reads of one show no pace: the next is not held, nor after one close read",
       40,
       us(100),
       {{us(100), 1, true}, {ms, 1, true}, {ms, 1, false}, {us(100), 1, false}}},
      {"one held read of one among good ones changes nothing",
       40,
       us(250),
       {{us(250), 1, true}, {ms, 1, true}, {ms, 4, true}, {ms, 1, true}, {ms, 4, true}}},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReadHold h;
    Time t = Time::FromNanos(1000000000);
    for (size_t i = 0; i < c.warm; ++i) {
      t = t + c.warmGap;
      (void)h.After(t, 1, kBatch);
    }
    for (size_t i = 0; i < c.reads.size(); ++i) {
      t = t + c.reads[i].after;
      const Time until = h.After(t, c.reads[i].got, kBatch);
      EXPECT_EQ(!until.IsZero(), c.reads[i].held)
          << "read " << i << ", spacing " << h.Spacing().Nanos() << " ns";
      if (!until.IsZero()) {
        EXPECT_EQ(until, t + ReadHold::kHold) << "read " << i;
      }
    }
  }
}

// An exchange in which each datagram answers the one the reader's side sent after its last
// read (a request and its reply, 100 us apart on a fast network): the datagrams are close, but
// no more come while a hold waits, so a hold only lengthens the round trip.
TEST(ReadHoldTest, AnExchangeOfSingleDatagramsIsSeldomHeld) {
  constexpr int kExchanges = 4000;
  const Duration roundTrip = Duration::Microseconds(100);
  ReadHold h;
  Time readAt = Time::FromNanos(1000000000);
  Time until;
  int held = 0;
  for (int i = 0; i < kExchanges; ++i) {
    const Time reply = readAt + roundTrip;
    readAt = reply;
    if (!until.IsZero() && until > reply) {
      readAt = until;
      ++held;
    }
    until = h.After(readAt, 1, kBatch);
  }
  EXPECT_LE(held, kExchanges / 100) << "spacing " << h.Spacing().Nanos() << " ns";
  std::printf("%d of %d exchanges held\n", held, kExchanges);
}

// After holds that gathered one datagram each (an exchange), a steady stream is held again,
// after a wait that grew with the failed holds but stays bounded; its first good hold clears it.
TEST(ReadHoldTest, AStreamAfterAnExchangeIsHeldAgain) {
  ReadHold h;
  Time t = Time::FromNanos(1000000000);
  Time until;
  int failed = 0;
  for (int i = 0; i < 20000 && failed < 12; ++i) {  // a 100 us exchange, as above
    t = std::max(t + Duration::Microseconds(100), until.IsZero() ? t : until);
    if (!until.IsZero()) ++failed;
    until = h.After(t, 1, kBatch);
  }
  ASSERT_EQ(failed, 12) << "the exchange was held that often";
  auto readsToHold = [&] {
    for (int i = 1; i <= 4000; ++i) {
      t = t + Duration::Microseconds(250);
      if (!h.After(t, 1, kBatch).IsZero()) return i;
    }
    return -1;
  };
  const int first = readsToHold();
  EXPECT_GT(first, 0) << "never held again";
  EXPECT_LE(first, 1100);
  // A good hold (four gathered) clears the wait: the next two failed ones wait the shortest
  // again.
  t = t + ReadHold::kHold;
  EXPECT_FALSE(h.After(t, 4, kBatch).IsZero());
  t = t + ReadHold::kHold;
  EXPECT_FALSE(h.After(t, 1, kBatch).IsZero());
  t = t + ReadHold::kHold;
  EXPECT_TRUE(h.After(t, 1, kBatch).IsZero());
  const int again = readsToHold();
  EXPECT_GT(again, 0);
  EXPECT_LT(again, 40);
}

}  // namespace
}  // namespace quic
