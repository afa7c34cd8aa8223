// What a hostile or broken peer can make the receive side hold or spend, measured on the real
// classes with the patterns such a peer sends: memory held (heap bytes in use, from the
// allocator) and time spent on the event loop's share of the work. Figures print; nothing here
// passes or fails.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_fake_session.h"
#include "quic/datagram_flow.h"
#include "quic/fake_flow_control_manager.h"
#include "quic/internal/flowcontrol/flow_control_manager.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame_pool.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/stream.h"
#include "quic/stream_frame_sorter.h"
#include "quic/streams_map.h"
#include "quic/test_tools/null_stream_session.h"

namespace quic {
namespace {

double HeapInUseRb() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// A STREAM frame as the unpacker makes it: parsed into a pooled frame, whose data buffer has
// room for a whole packet.
wire::StreamFrame ParsedFrameRb(protocol::ByteCount offset, size_t len, bool fin) {
  wire::StreamFrame src;
  src.StreamID = 5;
  src.Offset = offset;
  src.FinBit = fin;
  src.DataLenPresent = true;
  src.Data.assign(len, 0x61);
  base::Bytes wire;
  (void)src.Write(wire, protocol::Version39);
  std::shared_ptr<wire::StreamFrame> f = wire::GetSharedStreamFrame();
  base::ByteReader r(wire);
  (void)wire::ParseStreamFrameInto(r, protocol::Version39, *f);
  return std::move(*f);
}

// One-byte frames behind a hole at offset 0, contiguous after it.
void BM_SorterTinyFramesBehindHole(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  double held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = HeapInUseRb();
    std::vector<wire::StreamFrame> in;
    in.reserve(frames);
    for (size_t i = 0; i < frames; ++i) in.push_back(ParsedFrameRb(1 + i, 1, false));
    auto s = std::make_unique<StreamFrameSorter>();
    state.ResumeTiming();
    for (auto& f : in) benchmark::DoNotOptimize(s->Push(std::move(f)).ok());
    state.PauseTiming();
    in.clear();
    in.shrink_to_fit();
    held = HeapInUseRb() - before;
    s.reset();
    state.ResumeTiming();
  }
  state.counters["held_MB"] = held / 1e6;
  state.counters["held_bytes_per_data_byte"] = held / static_cast<double>(frames);
}
BENCHMARK(BM_SorterTinyFramesBehindHole)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Empty FIN frames, each at another offset: how many the sorter accepts.
void BM_SorterConflictingFins(benchmark::State& state) {
  const size_t marks = static_cast<size_t>(state.range(0));
  size_t accepted = 0;
  for (auto _ : state) {
    StreamFrameSorter s;
    accepted = 0;
    for (size_t i = 0; i < marks; ++i) {
      wire::StreamFrame f;
      f.StreamID = 5;
      f.Offset = 1000 + i;
      f.FinBit = true;
      if (s.Push(std::move(f)).ok()) ++accepted;
    }
  }
  state.counters["fins_accepted"] = static_cast<double>(accepted);
}
BENCHMARK(BM_SorterConflictingFins)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

wire::DatagramFlowFrame FragmentRb(uint32_t seq, protocol::ByteCount offset, size_t len,
                                   bool last) {
  wire::DatagramFlowFrame f;
  f.FlowID = 2;
  f.SeqNum = seq;
  f.AckPresent = true;
  f.FragPresent = !last;
  f.FragOffset = offset;
  f.DataLenPresent = true;
  f.Data.assign(len, 0x62);
  return f;
}

// One message sent as one-byte fragments, in order: the loop time the flow's intake takes.
void BM_ReassemblyTinyFragments(benchmark::State& state) {
  const size_t pieces = static_cast<size_t>(state.range(0));
  base::ManualClock clock;
  double loopSeconds = 0;
  for (auto _ : state) {
    test_tools::FakeDatagramSession sess;
    DatagramFlowImpl flow(sess, 2, clock, {});
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pieces; ++i) {
      (void)flow.AddDatagramFlowFrame(FragmentRb(1, i, 1, false), {}, 0);
    }
    loopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["loop_s"] = loopSeconds;
}
BENCHMARK(BM_ReassemblyTinyFragments)
    ->Arg(20000)
    ->Arg(65000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Whole 66,300-byte messages (51 fragments each) on a flow nobody reads.
void BM_UnreadFlowHeld(benchmark::State& state) {
  const size_t messages = static_cast<size_t>(state.range(0));
  base::ManualClock clock;
  double held = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    test_tools::FakeDatagramSession sess;
    const double before = HeapInUseRb();
    auto flow = std::make_unique<DatagramFlowImpl>(sess, 2, clock, DatagramFlowImpl::Options{});
    for (uint32_t m = 1; m <= messages; ++m) {
      for (size_t k = 0; k < 51; ++k) {
        (void)flow->AddDatagramFlowFrame(FragmentRb(m, k * 1300, 1300, k == 50), {}, 0);
      }
    }
    held = HeapInUseRb() - before;
    dropped = flow->GetCounters().rcvDropFrames;
  }
  state.counters["held_MB"] = held / 1e6;
  state.counters["dropped_msgs"] = static_cast<double>(dropped);
}
BENCHMARK(BM_UnreadFlowHeld)->Arg(8192)->Iterations(1)->Unit(benchmark::kMillisecond);

// Messages that never complete: every fragment but the first of each.
void BM_IncompleteReassembliesHeld(benchmark::State& state) {
  const size_t pieces = static_cast<size_t>(state.range(0));
  base::ManualClock clock;
  double held = 0;
  for (auto _ : state) {
    test_tools::FakeDatagramSession sess;
    const double before = HeapInUseRb();
    auto flow = std::make_unique<DatagramFlowImpl>(sess, 2, clock, DatagramFlowImpl::Options{});
    size_t sent = 0;
    for (uint32_t m = 1; sent < pieces; ++m) {
      for (size_t k = 1; k < 51 && sent < pieces; ++k, ++sent) {
        (void)flow->AddDatagramFlowFrame(FragmentRb(m, k * 1300, 1300, k == 50), {}, 0);
      }
    }
    held = HeapInUseRb() - before;
  }
  state.counters["held_MB"] = held / 1e6;
}
BENCHMARK(BM_IncompleteReassembliesHeld)->Arg(15000)->Iterations(1)->Unit(benchmark::kMillisecond);

struct ParamsLimitsRb : StreamLimits {
  explicit ParamsLimitsRb(const handshake::ConnectionParametersManager& p) : params(p) {}
  uint32_t GetMaxOutgoingStreams() const override { return params.GetMaxOutgoingStreams(); }
  uint32_t GetMaxIncomingStreams() const override { return params.GetMaxIncomingStreams(); }
  const handshake::ConnectionParametersManager& params;
};

struct FixedRttRb final : flowcontrol::RTTReader {
  base::Duration SmoothedRTT() const override { return base::Duration{}; }
};

// A peer opens as many streams as the client lets it, with frames for ever higher IDs; then
// the session's clean-up runs once per loop event while all of them stay open. Argument 1 also
// gives every stream its flow controller from the real manager, as the session does; argument
// 2 adds the client session's budget of held peer streams.
void BM_PeerOpensStreams(benchmark::State& state) {
  const bool realFlowControl = state.range(0) != 0;
  StreamsMap::Options budget;
  if (state.range(0) == 2) budget.maxHeldPeerStreams = kClientMaxHeldPeerStreams;
  handshake::ConnectionParametersOptions po;
  auto params = handshake::NewConnectionParamatersManager(po);
  ParamsLimitsRb limits(*params);
  testing::NullStreamSession session;
  FakeFlowControlManager fake;
  FixedRttRb rtt;
  flowcontrol::RemoteRTTs remote;
  base::ManualClock clock;
  double held = 0, opened = 0, gcSeconds = 0;
  for (auto _ : state) {
    const double before = HeapInUseRb();
    std::unique_ptr<flowcontrol::FlowControlManager> real;
    if (realFlowControl) real = flowcontrol::NewFlowControlManager(params.get(), &rtt, &remote, &clock);
    flowcontrol::FlowControlManager& fc = realFlowControl ? *real : fake;
    auto map = std::make_unique<StreamsMap>(
        protocol::PerspectiveClient, limits, [&](protocol::StreamID id) {
          fc.NewStream(id, true);
          return std::make_shared<StreamImpl>(session, id, fc, clock);
        }, budget);
    for (protocol::StreamID id = 2; id < 200000; id += 2) {
      if (!map->GetOrOpenStream(id).ok()) break;
    }
    opened = map->NumIncomingStreams();
    held = HeapInUseRb() - before;
    constexpr int kEvents = 100;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      (void)map->CollectFinished([](StreamImpl& s) -> base::Result<bool> {
        benchmark::DoNotOptimize(s.Finished());
        return true;
      });
    }
    gcSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kEvents;
    map.reset();
    real.reset();
  }
  state.counters["streams_held"] = opened;
  state.counters["held_MB"] = held / 1e6;
  state.counters["bytes_per_stream"] = opened > 0 ? held / opened : 0;
  state.counters["gc_us_per_event"] = gcSeconds * 1e6;
}
BENCHMARK(BM_PeerOpensStreams)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// One stream's one-byte frames, each behind a hole of its own, up to the sorter's gap limit:
// what one stream a peer opens can make the client hold.
void BM_SorterTinyFramesApart(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  double held = 0;
  size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = HeapInUseRb();
    auto s = std::make_unique<StreamFrameSorter>();
    state.ResumeTiming();
    for (size_t i = 0; i < frames; ++i) {
      benchmark::DoNotOptimize(s->Push(ParsedFrameRb(1 + 2 * i, 1, false)).ok());
    }
    state.PauseTiming();
    held = HeapInUseRb() - before;
    kept = s->Status().second;
    s.reset();
    state.ResumeTiming();
  }
  state.counters["held_KB"] = held / 1e3;
  state.counters["frames_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_SorterTinyFramesApart)->Arg(2498)->Iterations(1)->Unit(benchmark::kMillisecond);

// The client's own streams (one per proxied connection, so hundreds on a pooled session), each
// sent one-byte frames behind holes of their own up to its sorter's gap limit, as
// TinyFramesApart sends one. Argument 1: streams; argument 2: 1 gives them the session's
// shared budget of holes, 0 only their own limit. A stream is filled until a frame is refused
// (the session would close there; every later stream is refused at its first hole).
void BM_OwnStreamsFilledBehindHoles(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  const bool shared = state.range(1) != 0;
  constexpr size_t kFrames = 2498;
  testing::NullStreamSession session;
  FakeFlowControlManager fc;
  base::ManualClock clock;
  double held = 0;
  size_t holes = 0, kept = 0, refused = 0;
  for (auto _ : state) {
    const double before = HeapInUseRb();
    StreamImpl::Options o;
    if (shared) o.gapBudget = std::make_shared<SharedGapBudget>(kMaxSessionSorterGaps);
    std::vector<std::unique_ptr<StreamImpl>> all;
    holes = kept = refused = 0;
    for (size_t k = 0; k < streams; ++k) {
      const auto id = static_cast<protocol::StreamID>(3 + 2 * k);
      fc.NewStream(id, true);
      all.push_back(std::make_unique<StreamImpl>(session, id, fc, clock, o));
      for (size_t i = 0; i < kFrames; ++i) {
        wire::StreamFrame f = ParsedFrameRb(1 + 2 * i, 1, false);
        f.StreamID = id;
        if (!all.back()->AddStreamFrame(std::move(f)).ok()) {
          ++refused;
          break;
        }
      }
      const auto [gaps, frames] = all.back()->FrameQueueStatus();
      holes += gaps - 1;
      kept += frames;
    }
    held = HeapInUseRb() - before;
    all.clear();
  }
  state.counters["held_MB"] = held / 1e6;
  state.counters["holes"] = static_cast<double>(holes);
  state.counters["frames_kept"] = static_cast<double>(kept);
  state.counters["streams_refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_OwnStreamsFilledBehindHoles)
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quic
