/*
 * Checks the delivery-rate sampler by feeding it hand-timed sends, acknowledgements and losses and
 * comparing rates, RTTs and send-time snapshots with worked values. Samplers are local to a test,
 * so no state passes between tests. The cases cover a missing interval start, the choice of the
 * slower rate, zero elapsed time, repeated and untracked packet numbers, and the app-limited mark.
 * The last test calls the rate conversion directly with values whose products pass 64 bits.
 */
#include "quic/congestion/bandwidth_sampler.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using base::Duration;
using base::Time;

const Time kT0 = Time::FromNanos(1000000000);
Duration Ms(int64_t n) { return Duration::Milliseconds(n); }

TEST(BandwidthSamplerTest, FirstAckedPacketHasNoSample) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1460, 1460, true);  // in flight already counts the packet
  BandwidthSample b = s.OnPacketAcked(kT0 + Ms(50), 1);
  // Bytes were in flight when packet 1 left, so it opened no interval, and there is no earlier ack
  // to measure from.
  EXPECT_EQ(b.bandwidth, 0u);
  EXPECT_EQ(b.rtt, Duration::Max());
  EXPECT_EQ(b.stateAtSend, (SendTimeState{true, true, 1460, 0, 0}));
  EXPECT_EQ(s.TrackedPackets(), 0u);
  EXPECT_EQ(s.TotalBytesAcked(), 1460u);
}

TEST(BandwidthSamplerTest, SampleIsLowerOfSendAndAckRate) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1460, 0, true);  // nothing in flight: a fresh interval
  s.OnPacketSent(kT0 + Ms(1), 2, 1460, 1460, true);
  // Packet 2: 1460 bytes sent over 1 ms since the interval start (11.68 Mbit/s); acked
  // 10 ms after it with 1460 bytes acked over those 10 ms (1.168 Mbit/s).
  BandwidthSample b = s.OnPacketAcked(kT0 + Ms(10), 2);
  EXPECT_EQ(b.bandwidth, 1168000u);
  // Sent at 1 ms, acked at 10 ms: the RTT runs from the packet's own send, not from the interval
  // start.
  EXPECT_EQ(b.rtt, Ms(9));
  // The sent total includes the packet itself, 1460 + 1460.
  EXPECT_EQ(b.stateAtSend, (SendTimeState{true, true, 2920, 0, 0}));
  EXPECT_EQ(BandwidthFromDelta(1460, Ms(1)), 11680000u);
}

TEST(BandwidthSamplerTest, AckAtSameTimeAsPreviousAckHasNoSample) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1000, 0, true);
  s.OnPacketSent(kT0 + Ms(1), 2, 1000, 1000, true);
  s.OnPacketSent(kT0 + Ms(2), 3, 1000, 2000, true);
  BandwidthSample b1 = s.OnPacketAcked(kT0 + Ms(20), 2);
  EXPECT_GT(b1.bandwidth, 0u);
  // Packet 3's last-acked ack time is the interval start, kT0: an ack at kT0 is no later.
  BandwidthSampler t;
  t.OnPacketSent(kT0, 1, 1000, 0, true);
  BandwidthSample b = t.OnPacketAcked(kT0, 1);
  EXPECT_EQ(b.bandwidth, 0u);
  EXPECT_EQ(b.rtt, Duration::Max());
  EXPECT_TRUE(b.stateAtSend.isValid);
}

TEST(BandwidthSamplerTest, DuplicateSendCountsBytesKeepsFirstEntry) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1000, 0, true);
  s.OnPacketSent(kT0 + Ms(5), 1, 500, 1000, true);
  EXPECT_EQ(s.TotalBytesSent(), 1500u);
  EXPECT_EQ(s.TrackedPackets(), 1u);
  // The loss is charged with the first entry's 1000 bytes, not 500 or 1500.
  EXPECT_EQ(s.OnPacketLost(1), (SendTimeState{true, true, 1000, 0, 0}));
  EXPECT_EQ(s.TotalBytesLost(), 1000u);
}

TEST(BandwidthSamplerTest, UnknownPacketsAndNonRetransmittable) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 7, 1000, 0, false);
  // A non-retransmittable packet moves the last sent number but adds no bytes, and its ack yields
  // no sample.
  EXPECT_EQ(s.LastSendPacket(), 7u);
  EXPECT_EQ(s.TotalBytesSent(), 0u);
  BandwidthSample b = s.OnPacketAcked(kT0, 7);
  EXPECT_EQ(b.bandwidth, 0u);
  EXPECT_EQ(b.rtt, Duration::Max());
  EXPECT_EQ(b.stateAtSend, SendTimeState{});
  EXPECT_EQ(s.OnPacketLost(9), SendTimeState{});
  EXPECT_EQ(s.TotalBytesLost(), 0u);
}

TEST(BandwidthSamplerTest, AppLimitedPhaseEndsAfterMarkedPacket) {
  BandwidthSampler s;
  s.OnPacketSent(kT0, 1, 1000, 0, true);
  s.OnPacketAcked(kT0 + Ms(10), 1);
  // A new sampler starts app-limited with phase end 0, so the ack of packet 1 lies above it and
  // clears the mark.
  EXPECT_FALSE(s.IsAppLimited());
  s.OnPacketSent(kT0 + Ms(11), 2, 1000, 0, true);
  s.OnAppLimited();
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 2u);
  s.OnPacketSent(kT0 + Ms(12), 3, 1000, 1000, true);
  BandwidthSample b2 = s.OnPacketAcked(kT0 + Ms(20), 2);
  EXPECT_FALSE(b2.stateAtSend.isAppLimited);  // sent before the mark
  EXPECT_TRUE(s.IsAppLimited());              // 2 is not above the phase end
  BandwidthSample b3 = s.OnPacketAcked(kT0 + Ms(21), 3);
  EXPECT_TRUE(b3.stateAtSend.isAppLimited);
  EXPECT_FALSE(s.IsAppLimited());
}

TEST(BandwidthSamplerTest, RatesSaturateInsteadOfWrapping) {
  EXPECT_EQ(BandwidthFromDelta(uint64_t{1} << 62, Duration::Nanoseconds(1)), kInfiniteBandwidth);
  // The result, 2^43, fits, but bytes x 8 x 10^9 on the way would not fit in 64 bits.
  EXPECT_EQ(BandwidthFromDelta(uint64_t{1} << 40, Duration::Seconds(1)), (uint64_t{1} << 40) * 8);
}

}  // namespace
}  // namespace quic::congestion
