// Figures for the value encoding: a PATH_INFO frame written and parsed whole (definition and
// value, as every frame carries both), and a well-filled record on a long-lived stream.
#include <benchmark/benchmark.h>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/test_tools/value_test_record.h"

namespace quic::wire::value {
namespace {

// Same values as the worked example in value_codec_test.cc, where the frame takes 104 bytes.
PathInfoFrame SampleFrame() { return PathInfoFrame(1, 0, "192.168.1.2:5000", "eth0"); }

void BM_PathInfoWrite(benchmark::State& state) {
  PathInfoFrame f = SampleFrame();
  base::Bytes b;
  for (auto _ : state) {
    // Write appends, so without this the frames would pile up and b.size() below would no longer
    // be the size of one frame.
    b.clear();
    benchmark::DoNotOptimize(f.Write(b, protocol::Version39));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_PathInfoWrite);

void BM_PathInfoParse(benchmark::State& state) {
  base::Bytes b;
  PathInfoFrame f = SampleFrame();
  (void)f.Write(b, protocol::Version39);
  // Reader and output are new in each round, as parsing consumes the one and fills the other; the
  // bytes are written once, outside the timing.
  for (auto _ : state) {
    base::ByteReader r(b);
    PathInfoFrame out;
    benchmark::DoNotOptimize(ParsePathInfoFrame(r, protocol::Version39, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_PathInfoParse);

// The fields are filled because the encoding leaves out zero ones, so an empty record would
// measure little more than a type id and an end mark.
TestRecord SampleRecord() {
  TestRecord v;
  v.Int64 = 123456789;
  v.Uint32 = 4000000000;
  v.Float64 = 1.25;
  v.Text = "a short text";
  v.Bytes = base::Bytes(32, 7);
  v.Texts = {"one", "two", "three"};
  v.Inners = {{1, "x"}, {2, "y"}};
  v.Nested = {3, "z"};
  v.When = ValueTime::FromYear1(63900000000, 123);
  return v;
}

// Values on one stream after the definitions went out once.
void BM_RecordStream(benchmark::State& state) {
  TestRecord v = SampleRecord();
  base::Bytes b;
  Encoder enc(b);
  (void)enc.Encode(v);
  // The first Encode sends definitions and value, the next one the value alone, so the difference
  // is what one round of the loop writes.
  size_t defs_and_first = b.size();
  (void)enc.Encode(v);
  size_t one = b.size() - defs_and_first;
  for (auto _ : state) {
    // Only the buffer is emptied. The encoder lives on and remembers which definitions it has
    // sent.
    b.clear();
    benchmark::DoNotOptimize(enc.Encode(v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * one));
}
BENCHMARK(BM_RecordStream);

void BM_RecordDecodeStream(benchmark::State& state) {
  TestRecord v = SampleRecord();
  base::Bytes b;
  Encoder enc(b);
  constexpr int kValues = 1000;
  for (int i = 0; i < kValues; ++i) (void)enc.Encode(v);
  for (auto _ : state) {
    base::ByteReader r(b);
    // The buffer opens with the definitions, sent once for all 1000 values, so each pass starts a
    // new decoder that learns them afresh.
    Decoder dec(r);
    for (int i = 0; i < kValues; ++i) {
      TestRecord out;
      benchmark::DoNotOptimize(dec.Decode(out));
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_RecordDecodeStream);

}  // namespace
}  // namespace quic::wire::value
