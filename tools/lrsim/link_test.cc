/*
 * Checks the link's timing, queue limit, outage edges and seeded loss on hand-picked virtual
 * times, then the flag parser on accepted and refused argument lists. The link tests pass the time
 * to Send themselves, so neither a clock nor an event queue takes part.
 */
#include "tools/lrsim/link.h"

#include <gtest/gtest.h>

#include "tools/lrsim/simulation.h"

namespace lrsim {
namespace {

using base::Duration;
using base::Time;

const Time kT0 = Time::FromNanos(1'000'000'000);

TEST(LinkTest, SerialisesAtRateThenDelays) {
  LinkConfig c;
  c.rate_bps = 8'000'000;  // 1 byte per microsecond
  c.one_way = Duration::Milliseconds(10);
  c.queue_pkts = 10;
  Link l(c, 1);
  auto a = l.Send(kT0, 1000);
  auto b = l.Send(kT0, 1000);
  ASSERT_TRUE(a && b);
  // 1000 bytes are 8000 bits, so 1 ms at this rate; the second packet waits for the first and ends
  // at 2 ms, each plus the 10 ms delay.
  EXPECT_EQ(*a, kT0 + Duration::Microseconds(1000) + Duration::Milliseconds(10));
  EXPECT_EQ(*b, kT0 + Duration::Microseconds(2000) + Duration::Milliseconds(10));
  // After an idle gap transmission starts at the offer.
  auto c2 = l.Send(kT0 + Duration::Seconds(1), 500);
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2,
            kT0 + Duration::Seconds(1) + Duration::Microseconds(500) + Duration::Milliseconds(10));
}

TEST(LinkTest, DropTailQueue) {
  LinkConfig c;
  c.rate_bps = 8'000'000;
  c.queue_pkts = 3;
  Link l(c, 1);
  int passed = 0;
  for (int i = 0; i < 10; ++i) passed += l.Send(kT0, 1000).has_value();
  EXPECT_EQ(passed, 4);  // one on the wire and three waiting
  EXPECT_EQ(l.Counters().queue_drops, 6u);
  // Once the first has left, one more fits.
  EXPECT_TRUE(l.Send(kT0 + Duration::Microseconds(1000), 1000).has_value());
}

TEST(LinkTest, OutageDropsInsideOnly) {
  LinkConfig c;
  c.outages.push_back({kT0 + Duration::Seconds(1), kT0 + Duration::Seconds(2)});
  Link l(c, 1);
  // The outage is half-open: its first instant drops and its end instant passes. The rate is 0
  // here, so no queue can interfere.
  EXPECT_TRUE(l.Send(kT0 + Duration::Milliseconds(999), 100).has_value());
  EXPECT_FALSE(l.Send(kT0 + Duration::Seconds(1), 100).has_value());
  EXPECT_FALSE(l.Send(kT0 + Duration::Milliseconds(1999), 100).has_value());
  EXPECT_TRUE(l.Send(kT0 + Duration::Seconds(2), 100).has_value());
  EXPECT_EQ(l.Counters().outage_drops, 2u);
}

TEST(LinkTest, RandomLossFollowsSeed) {
  LinkConfig c;
  c.loss = 0.1;
  auto pattern = [&](uint64_t seed) {
    Link l(c, seed);
    std::vector<bool> out;
    for (int i = 0; i < 10000; ++i) out.push_back(l.Send(kT0, 100).has_value());
    return out;
  };
  auto a = pattern(7), b = pattern(7), d = pattern(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, d);
  size_t lost = std::count(a.begin(), a.end(), false);
  // 10000 draws at 0.1 lose 1000 on average with a standard deviation of 30, so the bounds lie
  // five deviations away on both sides.
  EXPECT_GT(lost, 850u);
  EXPECT_LT(lost, 1150u);
}

TEST(ParseLinkArgsTest, Table) {
  // The failing rows cover values out of range, a missing value, malformed shapes and an unknown
  // flag. Each row needs at least one argument, since args[0] labels a failure.
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"--cc", "cubic", "--rate-mbps", "20", "--rtt-ms", "50", "--seconds", "5"}, true},
      {{"--cc", "reno"}, false},
      {{"--rate-mbps", "0"}, false},
      {{"--loss", "2"}, false},
      {{"--seconds"}, false},
      {{"--path", "10:50"}, false},
      {{"--path", "10:50:0.01", "--blackout", "3-6"}, true},
      {{"--blackout", "6-3"}, false},
      {{"--seed", "x1"}, false},
      {{"--bogus", "1"}, false},
      {{"--rtt-sample-before-data", "0", "--outer-gain", "1.25"}, true},
      {{"--rtt-sample-before-data", "yes"}, false},
      {{"--outer-gain", "-1"}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseLinkArgs(c.args);
    EXPECT_EQ(r.ok(), c.ok) << c.args[0];
  }
  auto r = ParseLinkArgs({"--path", "10:50:0.01", "--path", "5:80:0", "--blackout", "3-6"});
  ASSERT_TRUE(r.ok());
  // The path built from the single-path flags comes first, here with its defaults, so the two
  // --path options land at indexes 1 and 2.
  ASSERT_EQ(r->paths.size(), 3u);
  EXPECT_EQ(r->paths[2].rtt_ms, 80);
  ASSERT_EQ(r->blackouts.size(), 1u);
  EXPECT_EQ(r->blackouts[0].second, 6);
}

}  // namespace
}  // namespace lrsim
