// Costs of the receive-side sorter, of one stream's write -> framer -> sorter -> read path on
// one core, and of the send queue's hand-over to its writer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "quic/fake_flow_control_manager.h"
#include "quic/send_queue.h"
#include "quic/stream.h"
#include "quic/stream_frame_sorter.h"
#include "quic/test_tools/null_stream_session.h"

namespace quic {
namespace {

constexpr size_t kFrame = 1340;

wire::StreamFrame Frame(protocol::ByteCount off) {
  wire::StreamFrame f;
  f.StreamID = 5;
  f.Offset = off;
  f.Data.assign(kFrame, 0x5a);
  return f;
}

// Frames in order (arg 0) or with every pair swapped (arg 1), each pushed and read out.
void BM_SorterPushPop(benchmark::State& state) {
  const bool swapped = state.range(0) != 0;
  StreamFrameSorter s;
  protocol::ByteCount off = 0;
  for (auto _ : state) {
    if (swapped) {
      (void)s.Push(Frame(off + kFrame));
      (void)s.Push(Frame(off));
    } else {
      (void)s.Push(Frame(off));
      (void)s.Push(Frame(off + kFrame));
    }
    benchmark::DoNotOptimize(s.Pop());
    benchmark::DoNotOptimize(s.Pop());
    off += 2 * kFrame;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFrame));
}
BENCHMARK(BM_SorterPushPop)->Arg(0)->Arg(1);

// Coalesced writes, taken by the framer in packet-sized frames, pushed into the peer's stream
// and read: the stream machinery without packets or crypto.
void BM_StreamWriteFrameRead(benchmark::State& state) {
  base::ManualClock clock;
  testing::NullStreamSession sa, sb;
  FakeFlowControlManager fa, fb;
  StreamImpl tx(sa, 5, fa, clock), rx(sb, 5, fb, clock);
  std::vector<uint8_t> chunk(kFrame, 0x33), buf(16384);
  for (auto _ : state) {
    (void)tx.Write(chunk);
    wire::StreamFrame f;
    f.StreamID = 5;
    f.Offset = tx.GetStreamFrameOffset(1);
    tx.GetDataForWriting(1, f.Offset, 1, kFrame, f.Data);
    (void)rx.AddStreamFrame(std::move(f));
    benchmark::DoNotOptimize(rx.Read(buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_StreamWriteFrameRead);

class NullWriter : public PacketWriter {
 public:
  base::Result<size_t> Write(base::ByteSpan d) override { return d.size(); }
  uint64_t SendErrStats() const override { return 0; }
};

// Packets handed to a queue whose writer drains it on another thread; drops are reported.
void BM_SendQueueHandOver(benchmark::State& state) {
  NullWriter w;
  std::atomic<uint64_t> tx{0};
  SendQueue q(w, tx);
  base::Task writer = base::Spawn("sendq", [&] { (void)q.Run(); });
  const uint64_t made = GetPacketBufferPoolStats().made;
  for (auto _ : state) {
    PacketBuffer b = PacketBuffer::Take();
    b.Data().resize(1350);
    q.Send(1, 1, OutgoingPacket::Final(std::move(b)));
  }
  q.Close();
  state.counters["dropped"] = static_cast<double>(q.BlockStats());
  state.counters["buffers_made"] = static_cast<double>(GetPacketBufferPoolStats().made - made);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendQueueHandOver);

}  // namespace
}  // namespace quic
