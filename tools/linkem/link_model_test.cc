/*
 * Drives LinkDirection with made-up clock times, so no test has to wait. The Offer helper returns
 * the arrival times of one datagram, and the length of that list tells its fate: none for a drop,
 * one for a delivery, two for a duplicate. Fixed seeds make the statistical tests repeatable.
 */
#include "tools/linkem/link_model.h"

#include <gtest/gtest.h>

namespace linkem {
namespace {

using base::Duration;
using base::Time;

// Microseconds after a fixed origin; T(0) also serves as the emulator's start in the Offer helper.
Time T(int64_t us) { return Time::FromNanos(1'000'000'000 + us * 1000); }
Duration Us(int64_t us) { return Duration::Microseconds(us); }

std::vector<Time> Offer(LinkDirection& d, Time now, size_t bytes) {
  std::vector<Time> out;
  d.Offer(now, now - T(0), bytes, out);
  return out;
}

TEST(LinkModelTest, RateSerialisesThenDelays) {
  DirectionConfig c;
  c.rateBps = 10'000'000;  // 1250 bytes take 1 ms
  c.delay = Duration::Milliseconds(20);
  LinkDirection d(c, 1);
  for (int i = 1; i <= 5; ++i) {
    auto a = Offer(d, T(0), 1250);
    ASSERT_EQ(a.size(), 1u);
    // The datagrams queue behind each other, 1 ms apiece: the third leaves at 3 ms and arrives at
    // 23 ms.
    EXPECT_EQ(a[0], T(i * 1000 + 20000)) << i;
  }
  // An idle link sends at once.
  auto a = Offer(d, T(100000), 1250);
  EXPECT_EQ(a[0], T(100000 + 1000 + 20000));
}

TEST(LinkModelTest, DropTailQueue) {
  DirectionConfig c;
  c.rateBps = 10'000'000;
  c.queuePkts = 3;
  LinkDirection d(c, 1);
  int delivered = 0;
  for (int i = 0; i < 10; ++i) delivered += static_cast<int>(Offer(d, T(0), 1250).size());
  EXPECT_EQ(delivered, 4);  // one on the wire, three waiting
  EXPECT_EQ(d.Counters().droppedQueue, 6u);
  // Once the first has gone, one more fits.
  EXPECT_EQ(Offer(d, T(1000), 1250).size(), 1u);
  // The first datagram's departure at exactly 1 ms counts as gone, leaving three entries. The call
  // above makes them four, which is over the limit of 3.
  EXPECT_EQ(Offer(d, T(1000), 1250).size(), 0u);
}

TEST(LinkModelTest, LossRatesAndBursts) {
  struct Case {
    const char* name;
    DirectionConfig cfg;
    double wantLoss;
    double wantBurst;  // mean run of consecutive losses
  };
  DirectionConfig bernoulli;
  bernoulli.loss = 0.05;
  DirectionConfig ge;
  // Leaving the good state at 0.01 and the bad one at 0.1 puts 0.01 / 0.11, about 9 %, of
  // datagrams in the bad state, where all are lost. A stay there lasts 1 / 0.1 = 10 datagrams on
  // average.
  ge.ge = GilbertElliott{true, 0.01, 0.1, 0, 1};
  Case cases[] = {{"bernoulli", bernoulli, 0.05, 1 / 0.95},
                  {"gilbert-elliott", ge, 0.01 / 0.11, 10}};
  for (const Case& c : cases) {
    LinkDirection d(c.cfg, 7);
    const int n = 200000;
    int lost = 0, runs = 0;
    bool prevLost = false;
    for (int i = 0; i < n; ++i) {
      // No rate or outage is configured, so an empty result means a random loss.
      bool l = Offer(d, T(i), 100).empty();
      lost += l;
      if (l && !prevLost) ++runs;
      prevLost = l;
    }
    EXPECT_NEAR(static_cast<double>(lost) / n, c.wantLoss, c.wantLoss * 0.1) << c.name;
    EXPECT_NEAR(static_cast<double>(lost) / runs, c.wantBurst, c.wantBurst * 0.15) << c.name;
    EXPECT_EQ(d.Counters().droppedLoss, static_cast<uint64_t>(lost)) << c.name;
  }
}

TEST(LinkModelTest, JitterKeepsOrderReorderBreaksItDupDoubles) {
  DirectionConfig c;
  c.delay = Duration::Milliseconds(10);
  c.jitter = Duration::Milliseconds(5);
  LinkDirection jit(c, 3);
  Time last;
  for (int i = 0; i < 2000; ++i) {
    auto a = Offer(jit, T(i * 100), 100);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_GE(a[0], last);
    EXPECT_GE(a[0], T(i * 100) + Duration::Milliseconds(5));
    // Keeping order can only raise an arrival to that of an earlier datagram, whose own limit was
    // lower, so 10 ms plus 5 ms still bounds it.
    EXPECT_LE(a[0], T(i * 100) + Duration::Milliseconds(15) + Us(100));
    last = a[0];
  }

  DirectionConfig r;
  r.delay = Duration::Milliseconds(1);
  r.reorder = 0.2;
  r.dup = 0.1;
  LinkDirection d(r, 3);
  int overtaken = 0, doubles = 0;
  Time prev;
  for (int i = 0; i < 5000; ++i) {
    auto a = Offer(d, T(i * 1000), 100);
    doubles += a.size() == 2;
    if (!a.empty()) {
      // A held-back datagram followed by a normal one counts once here: 0.2 * 0.8 * 5000 is about
      // 800, well over the 500 asked for.
      if (a[0] < prev) ++overtaken;
      prev = a[0];
    }
  }
  EXPECT_NEAR(doubles / 5000.0, 0.1, 0.02);
  EXPECT_EQ(d.Counters().duplicated, static_cast<uint64_t>(doubles));
  // A held-back datagram (5 ms) is overtaken by the next ones sent 1 ms apart.
  EXPECT_GT(overtaken, 500);
}

TEST(LinkModelTest, OutageDropsWhatIsOfferedInTheWindow) {
  DirectionConfig c;
  Outage o;
  ASSERT_TRUE(ParseOutage("5s-8s", o));
  c.outages.push_back(o);
  LinkDirection d(c, 1);
  // The rows sit on both edges of the window: 5000 ms is inside it and 8000 ms is outside.
  struct Case {
    int64_t atMs;
    bool delivered;
  } cases[] = {{4999, true}, {5000, false}, {7999, false}, {8000, true}};
  for (const Case& k : cases) {
    EXPECT_EQ(Offer(d, T(k.atMs * 1000), 100).size() == 1, k.delivered) << k.atMs;
  }
  EXPECT_EQ(d.Counters().droppedOutage, 2u);
}

TEST(LinkModelTest, SameSeedSameFates) {
  DirectionConfig c;
  c.loss = 0.1;
  c.dup = 0.05;
  c.reorder = 0.05;
  auto fates = [&](uint64_t seed) {
    LinkDirection d(c, seed);
    std::string s;
    // One digit for each datagram, its number of arrivals. Reordering does not show in the digit,
    // though its draws come from the same generator.
    for (int i = 0; i < 3000; ++i) s += static_cast<char>('0' + Offer(d, T(i * 10), 100).size());
    return s;
  };
  EXPECT_EQ(fates(42), fates(42));
  EXPECT_NE(fates(42), fates(43));
}

TEST(LinkModelTest, ParseForms) {
  Duration d;
  EXPECT_TRUE(ParseDurationMs("12", d) && d == Duration::Milliseconds(12));
  EXPECT_TRUE(ParseDurationMs("1.5s", d) && d == Duration::Milliseconds(1500));
  EXPECT_TRUE(ParseDurationMs("250us", d) && d == Duration::Microseconds(250));
  EXPECT_TRUE(ParseDurationMs("1m30s", d) && d == Duration::Seconds(90));
  for (const char* bad : {"", "x", "-1", "-5ms", "5q", "1e30s"}) {
    EXPECT_FALSE(ParseDurationMs(bad, d)) << bad;
  }
  Outage o;
  EXPECT_TRUE(ParseOutage("500ms-1.5s", o) && o.start == Duration::Milliseconds(500) &&
              o.end == Duration::Milliseconds(1500));
  EXPECT_FALSE(ParseOutage("8s-5s", o));
  EXPECT_FALSE(ParseOutage("5s", o));
}

}  // namespace
}  // namespace linkem
