/*
 * Checks the timing queue's release order and its size limit. RunQueue steps a simulated clock
 * through whole milliseconds, queues what arrives, fires the timer when Deadline says so and
 * writes down each release, so a case is just a list of arrivals and the expected text.
 */
#include "quic/datagram_timing_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace quic {
namespace {

struct Arrival {
  int atMs;       // when it is queued
  uint32_t seq;
  int releaseMs;  // its release time
};

// Drives the queue the way the event loop does, on a millisecond grid: arrivals first, then
// the timer when it is due. Returns "seq@ms" of each release.
std::string RunQueue(const std::vector<Arrival>& arrivals, int untilMs) {
  const base::Time t0 = base::Time::FromNanos(1000000000);
  auto at = [&](int ms) { return t0 + base::Duration::Milliseconds(ms); };
  TimingQueue q;
  std::string out;
  size_t next = 0;
  for (int ms = 0; ms <= untilMs; ++ms) {
    // Arrivals must be sorted by atMs: one listed too late is never matched, and it holds back all
    // that follow.
    for (; next < arrivals.size() && arrivals[next].atMs == ms; ++next) {
      wire::DatagramFlowFrame f;
      f.SeqNum = arrivals[next].seq;
      EXPECT_TRUE(q.Enqueue({std::move(f), at(arrivals[next].releaseMs)}));
    }
    auto d = q.Deadline();
    // One OnTimer call releases every item that has fallen due. With 4 due at 30 and 5 due at 10,
    // the timer stays at 30; 4 leaves then, and 5, already past its time, leaves in the same call.
    if (d && !at(ms).Before(*d)) {
      q.OnTimer(at(ms), [&](wire::DatagramFlowFrame&& f) {
        out += base::Sprintf("%s%d@%d", out.empty() ? "" : " ", f.SeqNum, ms);
      });
    }
  }
  // Each case has to release everything by untilMs.
  EXPECT_EQ(q.Len(), 0u);
  return out;
}

TEST(TimingQueueTest, ReleaseOrder) {
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::string want;
  } cases[] = {
      {"one item leaves at its release time", {{0, 1, 20}}, "1@20"},
      {"a lower number due later leaves at the armed time, the next right after",
       {{0, 5, 30}, {0, 4, 50}}, "4@30 5@30"},
      {"a lower number due earlier brings the timer forward", {{0, 5, 50}, {0, 4, 30}},
       "4@30 5@50"},
      {"a higher number due earlier waits behind", {{0, 4, 30}, {0, 5, 10}}, "4@30 5@30"},
      {"a release time already past leaves at once", {{10, 3, 5}}, "3@10"},
      {"in number order, each at its time", {{0, 1, 10}, {0, 2, 20}, {0, 3, 15}},
       "1@10 2@20 3@20"},
      {"a queue emptied and filled again re-arms", {{0, 1, 10}, {20, 2, 25}}, "1@10 2@25"},
      {"numbers from 2^31 - 1 up arm the timer", {{0, 2147483647u, 10}, {20, 4000000000u, 30}},
       "2147483647@10 4000000000@30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunQueue(c.arrivals, 100), c.want) << c.name;
  }
}

// Fills the queue with numbers 0 to 24999, so the next item is refused; the head must still be
// number 0 afterwards.
TEST(TimingQueueTest, HoldsAtMost25000Items) {
  TimingQueue q;
  const base::Time t = base::Time::FromNanos(1);
  for (uint32_t i = 0; i < kTimingQueueMaxItems; ++i) {
    wire::DatagramFlowFrame f;
    f.SeqNum = i;
    ASSERT_TRUE(q.Enqueue({std::move(f), t}));
  }
  wire::DatagramFlowFrame f;
  EXPECT_FALSE(q.Enqueue({std::move(f), t}));
  EXPECT_EQ(q.Len(), kTimingQueueMaxItems);
  EXPECT_EQ(q.Dequeue()->Frame.SeqNum, 0u);
}

}  // namespace
}  // namespace quic
