// Per-operation cost of the controllers' hot paths (figures only).
#include <benchmark/benchmark.h>

#include "quic/congestion/bbr_sender.h"
#include "quic/congestion/cubic_sender.h"
#include "quic/congestion/olia_sender.h"

namespace quic::congestion {
namespace {

using base::Duration;

// Samples cycle through 97 values from 40000 to 41248 us (40000 + 96 * 13), so the smoothed value
// keeps changing instead of settling on a constant.
void BM_RTTStatsUpdate(benchmark::State& state) {
  RTTStats r;
  base::Time t = base::Time::FromNanos(1000000000);
  int64_t i = 0;
  for (auto _ : state) {
    r.UpdateRTT(Duration::Microseconds(40000 + (i++ % 97) * 13), Duration(), t);
    t += Duration::Microseconds(100);
  }
  benchmark::DoNotOptimize(r.SmoothedRTT());
}
BENCHMARK(BM_RTTStatsUpdate);

// Each pass sends one packet, and from packet 101 on also acknowledges the one 100 numbers back.
// That holds 100 packets (125200 bytes) in flight after each ACK. The sender reads `in_flight`
// through a reference-capturing lambda, so it sees every update.
void BM_BbrSendAndAck(benchmark::State& state) {
  base::ManualClock clock;
  auto rtt = std::make_shared<RTTStats>();
  ByteCount in_flight = 0;
  uint64_t seed = 7;
  BbrSender s(
      clock, rtt, BbrConfig{}, [&] { return in_flight; }, [&] { return seed++; });
  PacketNumber pn = 0;
  std::vector<protocol::Packet> acked(1), none;
  for (auto _ : state) {
    ++pn;
    in_flight += 1252;
    s.OnPacketSent(clock.Now(), in_flight, pn, 1252, true);
    clock.Advance(Duration::Microseconds(500));
    if (pn > 100) {
      acked[0] = {pn - 100, 0, 1252, clock.Now() - Duration::Milliseconds(50)};
      rtt->UpdateRTT(Duration::Milliseconds(50), Duration(), clock.Now());
      // The event takes the bytes in flight from before the ACK, so this copy must precede the
      // subtraction.
      ByteCount prior = in_flight;
      in_flight -= 1252;
      s.OnCongestionEvent(prior, clock.Now(), acked, none);
    }
  }
  benchmark::DoNotOptimize(s.GetCongestionWindow());
}
BENCHMARK(BM_BbrSendAndAck);

void BM_CubicAck(benchmark::State& state) {
  base::ManualClock clock;
  auto rtt = std::make_shared<RTTStats>();
  rtt->UpdateRTT(Duration::Milliseconds(50), Duration(), clock.Now());
  CubicSender s(clock, rtt, false, 32, 2500, 0);
  s.OnPacketSent(clock.Now(), 0, 1, 1460, true);
  // Losing packet 1 cuts the window from 32 to 27 packets (32 * 0.85, truncated) and moves the
  // slow start threshold there.
  s.OnPacketLost(1, 1460, 0);
  // The cutback covers packet 1, so the loop's first ACK, for packet 2, already lies outside
  // recovery and reaches the growth code.
  PacketNumber pn = 1;
  for (auto _ : state) {
    s.OnPacketSent(clock.Now(), 0, ++pn, 1460, true);
    // Passing the whole window as bytes in flight makes the sender count as window-limited;
    // otherwise the growth step would be skipped.
    s.OnPacketAcked(pn, 1460, s.GetCongestionWindow());
    clock.Advance(Duration::Microseconds(500));
  }
  benchmark::DoNotOptimize(s.GetCongestionWindow());
}
BENCHMARK(BM_CubicAck);

// The argument is the number of paths in the group. Only path 0 receives ACKs; the others supply
// state and differing RTTs, 20 ms for the first and 10 ms more for each next.
void BM_OliaAck(benchmark::State& state) {
  base::ManualClock clock;
  auto group = std::make_shared<OliaGroup>();
  std::vector<std::shared_ptr<OliaSender>> senders;
  for (int i = 0; i < state.range(0); i++) {
    auto rtt = std::make_shared<RTTStats>();
    rtt->UpdateRTT(Duration::Milliseconds(20 + 10 * i), Duration(), clock.Now());
    senders.push_back(
        NewOliaSender(group, static_cast<protocol::PathID>(i), clock, rtt, 32, 2500, 0));
    senders.back()->SetStateForTest(100 + i, 1, 0, 1000 * i, 5000);
  }
  OliaSender& s = *senders[0];
  PacketNumber pn = 0;
  for (auto _ : state) {
    s.OnPacketAcked(++pn, 1460, s.GetCongestionWindow());
  }
  benchmark::DoNotOptimize(s.GetCongestionWindow());
}
BENCHMARK(BM_OliaAck)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

void BM_PacerBudget(benchmark::State& state) {
  Pacer p([] { return Bandwidth{100000000}; }, 1280);
  base::Time t = base::Time::FromNanos(1000000000);
  for (auto _ : state) {
    // 1252 bytes every 80 us is about 125 Mbit/s, against the 100 Mbit/s the pacer is given.
    p.SentPacket(t, 1252);
    t += Duration::Microseconds(80);
    benchmark::DoNotOptimize(p.Budget(t));
  }
}
BENCHMARK(BM_PacerBudget);

}  // namespace
}  // namespace quic::congestion
