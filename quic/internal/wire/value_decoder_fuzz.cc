// Decodes arbitrary bytes as value streams, from memory and from a stream source. Whatever
// decodes must encode again, and the re-encoded bytes must decode to the same bytes once more.
#include <cstdint>
#include <cstdlib>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/test_tools/value_test_record.h"

namespace {

using namespace quic::wire;

template <typename T>
void Check(const T& v) {
  base::Bytes once;
  if (value::Encoder(once).Encode(v)) return;  // e.g. a time whose offset cannot be written
  base::ByteReader r(once);
  T back{};
  if (value::Decoder(r).Decode(back)) std::abort();
  base::Bytes twice;
  if (value::Encoder(twice).Encode(back) || twice != once) std::abort();
}

template <typename T>
void DecodeAll(const uint8_t* data, size_t size) {
  base::ByteReader r(data, size);
  value::Decoder dec(r);
  for (int i = 0; i < 64; ++i) {
    T v{};
    if (dec.Decode(v)) break;
    Check(v);
  }
  size_t pos = 0;
  value::Decoder sdec(
      [&](uint8_t* dst, size_t n) -> base::Error {
        if (pos == size) return base::Error::EOF_();
        if (size - pos < n) return base::Error::UnexpectedEOF();
        std::copy(data + pos, data + pos + n, dst);
        pos += n;
        return {};
      },
      4096);
  for (int i = 0; i < 64; ++i) {
    T v{};
    if (i % 2 ? sdec.Discard() : sdec.Decode(v)) break;
  }
}

// A valid stream of a well-filled record, for inputs that mutate it rather than start from
// nothing.
const base::Bytes& Sample() {
  static const base::Bytes b = [] {
    value::TestRecord v;
    v.Bool = true;
    v.Int8 = -3;
    v.Int64 = 1 << 20;
    v.Uint16 = 300;
    v.Float32 = 1.5;
    v.Float64 = -2.25;
    v.Text = "text";
    v.Bytes = {1, 2, 3};
    v.Texts = {"a", "bc"};
    v.BytesList = {{4}, {}};
    v.Ints = {1, -1};
    v.Matrix = {{1, 2}, {}};
    v.Inners = {{1, "x"}, {0, ""}};
    v.Nested = {9, "n"};
    v.When = value::ValueTime::FromYear1(63000000000, 5, value::ValueTime::Zone::kFixed, 3600);
    v.Times = {v.When, {}};
    v.Wait = base::Duration::Seconds(3);
    base::Bytes out;
    value::Encoder enc(out);
    (void)enc.Encode(v);
    (void)enc.Encode(v);
    return out;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the target type and whether the rest mutates the sample stream.
  if (data[0] & 2) {
    base::Bytes m = Sample();
    for (size_t i = 1; i + 1 < size; i += 2) m[data[i] * 7 % m.size()] = data[i + 1];
    DecodeAll<value::TestRecord>(m.data(), data[0] & 4 ? m.size() : m.size() - data[0] % 5);
  } else if (data[0] & 1) {
    DecodeAll<value::TestRecord>(data + 1, size - 1);
  } else {
    DecodeAll<PathInfoFrame>(data + 1, size - 1);
    base::ByteReader r(data + 1, size - 1);
    PathInfoFrame f;
    (void)ParsePathInfoFrame(r, quic::protocol::Version39, f);
  }
  return 0;
}
