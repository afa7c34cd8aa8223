#include "quic/datagram_delay.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quic {
namespace {

constexpr int64_t kMs = 1000000;

struct DelayFixture {
  explicit DelayFixture(bool singlePath = false) {
    handshake::ConnectionParametersOptions o;
    o.JitterDelay = 5;
    o.CheckPathConfig.MaxRttThreshold = base::Duration::Milliseconds(460);
    o.PathIdleTimeout = 1;
    o.EnableSinglePathSmoothing = singlePath;
    params = handshake::NewConnectionParamatersManager(o);
  }
  // A frame over `path` whose one-way sample is `sampleMs`, `afterMs` after the previous one.
  uint32_t Frame(protocol::PathID path, int64_t sampleMs, int64_t afterMs = 1) {
    now = now + base::Duration::Milliseconds(afterMs);
    wall = wall + base::Duration::Milliseconds(afterMs);
    const auto nowMs = static_cast<uint32_t>(wall.UnixNanos() / kMs);
    const auto d = state.CalcDelay(path, nowMs - static_cast<uint32_t>(sampleMs), now, wall, *params);
    EXPECT_EQ(d.at, now);
    return d.delayMs;
  }
  std::unique_ptr<handshake::ConnectionParametersManager> params;
  DatagramDelayState state;
  base::Time now = base::Time::FromNanos(5000 * kMs);
  base::WallTime wall = base::WallTime::FromUnixNanos(1700000000000 * kMs);
};

TEST(CalcDelayTest, WorkedDelays) {
  struct Step {
    protocol::PathID path;
    int64_t sampleMs;
  };
  const struct {
    const char* name;
    std::vector<Step> warmUp;
    Step frame;
    uint32_t want;
  } cases[] = {
      {"the fast path is held back to the slow one plus jitter", {{1, 40}, {3, 10}}, {3, 10}, 35},
      {"the slow path only by the jitter", {{1, 40}, {3, 10}}, {1, 40}, 5},
      {"a sample above the reference is not held", {{1, 40}, {3, 10}}, {3, 300}, 0},
      {"the hold is capped at half the largest RTT", {{1, 500}, {3, 10}}, {3, 10}, 230},
      {"one active path is not held", {{1, 40}}, {1, 10}, 0},
  };
  for (const auto& c : cases) {
    DelayFixture f;
    for (const auto& s : c.warmUp) f.Frame(s.path, s.sampleMs);
    EXPECT_EQ(f.Frame(c.frame.path, c.frame.sampleMs), c.want) << c.name;
  }
}

TEST(CalcDelayTest, SmoothingAndTheReferencePath) {
  DelayFixture f;
  f.Frame(1, 40);
  EXPECT_EQ(f.state.HighestSmoothedDelayPath(), 1);
  f.Frame(1, 48);  // 40 * 7/8 + 48 / 8
  EXPECT_FLOAT_EQ(f.state.SmoothedDelay().at(1), 41.0f);
  f.Frame(3, 60);  // a higher smoothed delay takes over the reference
  EXPECT_EQ(f.state.HighestSmoothedDelayPath(), 3);
  f.Frame(3, 20);  // the reference follows its own path downwards: 60 * 7/8 + 20/8 = 55
  EXPECT_FLOAT_EQ(f.state.HighestSmoothedDelay(), 55.0f);
  // Quiet for more than the idle timeout: any path takes the reference, and alone it is not held.
  EXPECT_EQ(f.Frame(1, 10, 1500), 0u);
  EXPECT_EQ(f.state.HighestSmoothedDelayPath(), 1);
}

TEST(CalcDelayTest, SinglePathSmoothingHoldsOnOnePath) {
  DelayFixture f(true);
  f.Frame(1, 40);
  // The reference is path 1 itself, now at 40 * 7/8 + 20/8 = 37.5: 5 + 37.5 - 20, truncated.
  EXPECT_EQ(f.Frame(1, 20), 22u);
}

TEST(CalcDelayTest, NoTimestampNoChange) {
  DelayFixture f;
  const auto d = f.state.CalcDelay(1, 0, f.now, f.wall, *f.params);
  EXPECT_TRUE(d.at.IsZero());
  EXPECT_EQ(d.delayMs, 0u);
  EXPECT_TRUE(f.state.PathLastActiveTime().empty());
}

TEST(CalcDelayTest, TheSampleIsRightAcrossTheMillisecondClocksWrap) {
  const struct {
    uint64_t nowMs;  // the receiver's Unix time in ms
    uint32_t ts;     // the sender's stamp
    float want;
  } cases[] = {
      {(1ull << 32) + 5, 0xFFFFFFFBu, 10},  // the receiver's clock has wrapped, the stamp not
      {(1ull << 32) - 5, 5, -10},           // the sender's clock has wrapped (sender ahead)
      {1700000000040ull, static_cast<uint32_t>(1700000000000ull), 40},
  };
  for (const auto& c : cases) {
    const auto wall = base::WallTime::FromUnixNanos(static_cast<int64_t>(c.nowMs) * kMs);
    EXPECT_EQ(DatagramDelayState::DelaySample(wall, c.ts), c.want) << c.nowMs;
  }
}

}  // namespace
}  // namespace quic
