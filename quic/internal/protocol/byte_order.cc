/*
 * Implements both byte orders with one pair of loops, ReadN and WriteN, which the codec template
 * calls with a width and its compile-time order. The codecs hold no state, so one constant object
 * of each serves all callers by reference. The 16-bit float is converted to or from its code first
 * and then travels as a plain 16-bit integer.
 */
#include "quic/internal/protocol/byte_order.h"

namespace quic::protocol {

namespace {

// Reads n bytes in order; `big` puts the first byte most significant. Only bytes that fall
// inside 64 bits count.
base::Result<uint64_t> ReadN(base::ByteReader& r, unsigned n, bool big) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint8_t b;
    if (!r.ReadByte(b)) return base::Error::EOF_();
    // Past eight bytes the big-endian shift pushes the oldest ones out at the top. The
    // little-endian branch needs its guard, since shifting a 64-bit value by 64 or more is
    // undefined.
    if (big) {
      v = v << 8 | b;
    } else if (i < 8) {
      v |= static_cast<uint64_t>(b) << (8 * i);
    }
  }
  return v;
}

// `n` must not exceed 8, or the shift would reach 64. For 0x1234 in two bytes, big-endian shifts
// by 8 and then 0, giving 12 34.
void WriteN(base::Bytes& out, uint64_t v, unsigned n, bool big) {
  size_t at = out.size();
  out.resize(at + n);
  for (unsigned i = 0; i < n; ++i) {
    unsigned shift = big ? 8 * (n - 1 - i) : 8 * i;
    out[at + i] = static_cast<uint8_t>(v >> shift);
  }
}

template <bool kBig>
class Codec final : public ByteOrder {
 public:
  base::Result<uint64_t> ReadUfloat16(base::ByteReader& r) const override {
    auto c = ReadUint16(r);
    if (!c.ok()) return c.error();
    return DecodeUfloat16(*c);
  }
  base::Result<uint16_t> ReadUint16(base::ByteReader& r) const override {
    auto v = ReadN(r, 2, kBig);
    if (!v.ok()) return v.error();
    return static_cast<uint16_t>(*v);
  }
  base::Result<uint32_t> ReadUint32(base::ByteReader& r) const override {
    auto v = ReadN(r, 4, kBig);
    if (!v.ok()) return v.error();
    return static_cast<uint32_t>(*v);
  }
  base::Result<uint64_t> ReadUint64(base::ByteReader& r) const override {
    return ReadN(r, 8, kBig);
  }
  base::Result<uint64_t> ReadUintN(base::ByteReader& r, uint8_t n) const override {
    return ReadN(r, n, kBig);
  }
  void WriteUfloat16(base::Bytes& b, uint64_t v) const override {
    WriteUint16(b, EncodeUfloat16(v));
  }
  void WriteUint16(base::Bytes& b, uint16_t v) const override { WriteN(b, v, 2, kBig); }
  void WriteUint24(base::Bytes& b, uint32_t v) const override { WriteN(b, v, 3, kBig); }
  void WriteUint32(base::Bytes& b, uint32_t v) const override { WriteN(b, v, 4, kBig); }
  void WriteUint40(base::Bytes& b, uint64_t v) const override { WriteN(b, v, 5, kBig); }
  void WriteUint48(base::Bytes& b, uint64_t v) const override { WriteN(b, v, 6, kBig); }
  void WriteUint56(base::Bytes& b, uint64_t v) const override { WriteN(b, v, 7, kBig); }
  void WriteUint64(base::Bytes& b, uint64_t v) const override { WriteN(b, v, 8, kBig); }
  bool IsBigEndian() const override { return kBig; }
};

const Codec<true> kBigEndian;
const Codec<false> kLittleEndian;

}  // namespace

const ByteOrder& BigEndian = kBigEndian;
const ByteOrder& LittleEndian = kLittleEndian;

const ByteOrder& GetByteOrder(VersionNumber v) { return v < Version39 ? LittleEndian : BigEndian; }

uint16_t EncodeUfloat16(uint64_t v) {
  if (v < 4096) return static_cast<uint16_t>(v);
  // Without this clamp, 2^42 would compute to 65536 and wrap to code 0.
  if (v > 0x3FFBFFFFFFFULL) return 0xFFFF;
  uint64_t e = 0;
  // Searches the exponent by halving steps until `v` is below 4096. For 25000 the steps 2 and 1
  // apply, so `e` is 3 and `v` is 3125; the sum 3125 + 3 * 2048 is 0x2435. Bit 11 of `v` stays set
  // and carries into the exponent field, which therefore holds `e` + 1.
  for (unsigned off : {16u, 8u, 4u, 2u, 1u}) {
    if (v >= (uint64_t{1} << (11 + off))) {
      e += off;
      v >>= off;
    }
  }
  return static_cast<uint16_t>(v + e * 2048);
}

uint64_t DecodeUfloat16(uint16_t code) {
  // Small codes stand for themselves; they must leave here because `e` - 1 would underflow for
  // codes below 2048.
  if (code < 4096) return code;
  uint64_t e = code / 2048;
  // Code 0x2435 is 9269, so `e` is 4; taking off 3 * 2048 leaves 3125, and shifting by 3 restores
  // 25000.
  return (static_cast<uint64_t>(code) - (e - 1) * 2048) << (e - 1);
}

}  // namespace quic::protocol
