/*
 * Checks the integer codecs against fixed byte strings in both orders, then their edges: surplus
 * high bits, widths of zero and above eight, and input that ends early. Version selection is
 * tested by order and by object identity. The 16-bit float is tested over its whole code range,
 * then with chosen values for rounding and clamping, and last through the codecs.
 */
#include "quic/internal/protocol/byte_order.h"
#include "quic/test_tools/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace quic::protocol {
namespace {

// `value` must fit in `width` bytes, because it is also what reading the bytes back has to give.
struct WidthCase {
  unsigned width;
  uint64_t value;
  const char* big;
  const char* little;
};

// Expected bytes computed with Python's int.to_bytes(width, 'big' / 'little').
const WidthCase kWidthCases[] = {
    {2, 0x0ULL, "0000", "0000"},
    {2, 0x1ULL, "0001", "0100"},
    {2, 0xffffULL, "ffff", "ffff"},
    {2, 0x52e6ULL, "52e6", "e652"},
    {3, 0x1ULL, "000001", "010000"},
    {3, 0xffffffULL, "ffffff", "ffffff"},
    {3, 0x269e0dULL, "269e0d", "0d9e26"},
    {4, 0x1ULL, "00000001", "01000000"},
    {4, 0xffffffffULL, "ffffffff", "ffffffff"},
    {4, 0xa6a3a450ULL, "a6a3a450", "50a4a3a6"},
    {5, 0x1ULL, "0000000001", "0100000000"},
    {5, 0xd2128b2f33ULL, "d2128b2f33", "332f8b12d2"},
    {6, 0xffffffffffffULL, "ffffffffffff", "ffffffffffff"},
    {6, 0x95315d9dc9f8ULL, "95315d9dc9f8", "f8c99d5d3195"},
    {7, 0x36f67581e74ef5ULL, "36f67581e74ef5", "f54ee78175f636"},
    {7, 0xffffffffffffffULL, "ffffffffffffff", "ffffffffffffff"},
    {8, 0x0ULL, "0000000000000000", "0000000000000000"},
    {8, 0xffffffffffffffffULL, "ffffffffffffffff", "ffffffffffffffff"},
    {8, 0x6b0d549b6f03675aULL, "6b0d549b6f03675a", "5a67036f9b540d6b"},
};

// Maps a width to its writer. An unlisted width is a test failure, but FAIL returns only from this
// helper, so the caller carries on.
void WriteWidth(const ByteOrder& o, base::Bytes& b, unsigned w, uint64_t v) {
  switch (w) {
    case 2:
      return o.WriteUint16(b, static_cast<uint16_t>(v));
    case 3:
      return o.WriteUint24(b, static_cast<uint32_t>(v));
    case 4:
      return o.WriteUint32(b, static_cast<uint32_t>(v));
    case 5:
      return o.WriteUint40(b, v);
    case 6:
      return o.WriteUint48(b, v);
    case 7:
      return o.WriteUint56(b, v);
    case 8:
      return o.WriteUint64(b, v);
  }
  FAIL() << "width " << w;
}

TEST(ByteOrderTest, WritersAndReadersMatchReferenceBytes) {
  for (const auto& c : kWidthCases) {
    for (bool big : {true, false}) {
      const ByteOrder& o = big ? BigEndian : LittleEndian;
      std::string want = big ? c.big : c.little;
      base::Bytes b = {0xaa};  // writers append
      WriteWidth(o, b, c.width, c.value);
      EXPECT_EQ(base::HexEncode(b), "aa" + want) << c.width << " " << big;

      // Reading starts from the reference bytes, not from the writer's output, so a mistake shared
      // by writer and reader cannot cancel out.
      base::Bytes in = test_tools::Hex(want);
      base::ByteReader r(in);
      auto n = o.ReadUintN(r, static_cast<uint8_t>(c.width));
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, c.value);
      EXPECT_EQ(r.Len(), 0u);

      // The first reader is used up, so the fixed-width readers get a new one. Widths 3, 5, 6 and
      // 7 have no reader of their own and are covered by ReadUintN alone.
      base::ByteReader r2(in);
      if (c.width == 2) {
        EXPECT_EQ(*o.ReadUint16(r2), c.value);
      } else if (c.width == 4) {
        EXPECT_EQ(*o.ReadUint32(r2), c.value);
      } else if (c.width == 8) {
        EXPECT_EQ(*o.ReadUint64(r2), c.value);
      }
    }
  }
}

TEST(ByteOrderTest, KnownVectors) {
  base::Bytes b;
  BigEndian.WriteUint16(b, 0x1234);
  EXPECT_EQ(base::HexEncode(b), "1234");
  b.clear();
  LittleEndian.WriteUint16(b, 0x1234);
  EXPECT_EQ(base::HexEncode(b), "3412");
  b.clear();
  BigEndian.WriteUint48(b, 0x010203040506);
  EXPECT_EQ(base::HexEncode(b), "010203040506");
  b.clear();
  LittleEndian.WriteUint48(b, 0x010203040506);
  EXPECT_EQ(base::HexEncode(b), "060504030201");

  base::Bytes in = test_tools::Hex("010203");
  // Each order needs its own reader, as reading moves the position.
  base::ByteReader rb(in), rl(in);
  EXPECT_EQ(*BigEndian.ReadUintN(rb, 3), 0x010203u);
  EXPECT_EQ(*LittleEndian.ReadUintN(rl, 3), 0x030201u);
}

// The three values carry ff bytes above their width, which must vanish. All writes append to one
// buffer, giving 3 + 5 + 7 = 15 bytes.
TEST(ByteOrderTest, OddWidthWritersKeepOnlyTheirBytes) {
  base::Bytes b;
  BigEndian.WriteUint24(b, 0xff123456);
  BigEndian.WriteUint40(b, 0xffff0102030405);
  LittleEndian.WriteUint56(b, 0xff01020304050607);
  EXPECT_EQ(base::HexEncode(b),
            "123456"
            "0102030405"
            "07060504030201");
}

TEST(ByteOrderTest, ReadUintNZeroAndOverlong) {
  base::Bytes in = test_tools::Hex("0102030405060708090a");
  for (const ByteOrder* o : {&BigEndian, &LittleEndian}) {
    base::ByteReader r(in);
    // A width of zero succeeds even though nothing is read: the value is 0 and the reader does not
    // move.
    auto z = o->ReadUintN(r, 0);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(*z, 0u);
    EXPECT_EQ(r.Len(), in.size());
  }
  // Ten bytes: all are consumed, only the ones inside 64 bits count.
  base::ByteReader rb(in), rl(in);
  // The leading 01 and 02 are shifted out at the top, so the last eight bytes remain.
  EXPECT_EQ(*BigEndian.ReadUintN(rb, 10), 0x030405060708090aULL);
  EXPECT_EQ(rb.Len(), 0u);
  // Here the first eight bytes fill the value, and the trailing 09 and 0a are read but dropped.
  EXPECT_EQ(*LittleEndian.ReadUintN(rl, 10), 0x0807060504030201ULL);
  EXPECT_EQ(rl.Len(), 0u);
}

// The input has one byte and each operation needs at least two, so all of them fail partway.
TEST(ByteOrderTest, ShortReadGivesZeroAndEOFKeepingBytesConsumed) {
  base::Bytes in = {0x7f};
  struct Op {
    const char* name;
    // Reduces results of different integer types to their error, so that one loop can run all the
    // readers.
    std::function<base::Error(const ByteOrder&, base::ByteReader&)> read;
  };
  const Op ops[] = {
      {"u16", [](const ByteOrder& o, base::ByteReader& r) { return o.ReadUint16(r).error(); }},
      {"u32", [](const ByteOrder& o, base::ByteReader& r) { return o.ReadUint32(r).error(); }},
      {"u64", [](const ByteOrder& o, base::ByteReader& r) { return o.ReadUint64(r).error(); }},
      {"n3", [](const ByteOrder& o, base::ByteReader& r) { return o.ReadUintN(r, 3).error(); }},
      {"uf16", [](const ByteOrder& o, base::ByteReader& r) { return o.ReadUfloat16(r).error(); }},
  };
  for (const ByteOrder* o : {&BigEndian, &LittleEndian}) {
    for (const auto& op : ops) {
      base::ByteReader r(in);
      base::Error e = op.read(*o, r);
      EXPECT_TRUE(e.IsEOF()) << op.name << ": " << e.Text();
      // The single byte is gone although the read failed; a caller cannot retry from the same
      // position.
      EXPECT_EQ(r.Len(), 0u) << op.name;
      // With no input at all, the very first byte is already missing.
      base::ByteReader empty;
      EXPECT_TRUE(op.read(*o, empty).IsEOF()) << op.name;
    }
  }
  base::ByteReader r(in);
  auto v = BigEndian.ReadUint32(r);
  EXPECT_FALSE(v.ok());
  // The 7f that was read must not show up as a partial value.
  EXPECT_EQ(v.value_or(0), 0u);
}

TEST(ByteOrderTest, GetByteOrderByVersion) {
  struct {
    VersionNumber v;
    bool big;
  } cases[] = {{Version37, false},          {Version38, false},      {Version39, true},
               {Version512, true},          {VersionMaker, true},    {VersionUnknown, false},
               {VersionUnsupported, false}, {VersionWhatever, false}};
  for (auto c : cases) EXPECT_EQ(GetByteOrder(c.v).IsBigEndian(), c.big) << c.v;
  // Compares addresses: the selector has to return the shared objects themselves, not equal
  // copies.
  EXPECT_EQ(&GetByteOrder(Version39), &BigEndian);
  EXPECT_EQ(&GetByteOrder(Version38), &LittleEndian);
}

TEST(Ufloat16Test, EveryCodeRoundTripsAndDecodesStrictlyIncreasing) {
  uint64_t prev = 0;
  // The counter is wider than the code, since a 16-bit one would wrap from 0xFFFF to 0 and never
  // end the loop.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    uint64_t v = DecodeUfloat16(static_cast<uint16_t>(c));
    ASSERT_EQ(EncodeUfloat16(v), c) << c;
    // Code 0 has no predecessor to compare with.
    if (c > 0) {
      ASSERT_GT(v, prev) << c;
    }
    prev = v;
  }
  // The top code has exponent field 31: 65535 - 30 * 2048 is 4095, and shifted by 30 that is
  // 0x3FFC0000000.
  EXPECT_EQ(prev, 0x3FFC0000000ULL);
}

// From 4096 the representable values are 2 apart, so 4097 falls to 4096 and 8191 to 8190; from
// 8192 they are 4 apart. 0x3FFBFFFFFFF is the largest input that escapes the clamp, and it rounds
// down to code 0xFFFE.
TEST(Ufloat16Test, KnownVectors) {
  struct {
    uint64_t value;
    uint16_t code;
    uint64_t decoded;
  } cases[] = {
      {0, 0x0000, 0},
      {4095, 0x0FFF, 4095},
      {4096, 0x1000, 4096},
      {4097, 0x1000, 4096},
      {8191, 0x17FF, 8190},
      {8192, 0x1800, 8192},
      {25000, 0x2435, 25000},
      {100000, 0x3435, 100000},
      {0x3FFBFFFFFFFULL, 0xFFFE, 0x3FF80000000ULL},
      {0x3FFC0000000ULL, 0xFFFF, 0x3FFC0000000ULL},
      {~0ULL, 0xFFFF, 0x3FFC0000000ULL},
  };
  for (auto c : cases) {
    EXPECT_EQ(EncodeUfloat16(c.value), c.code) << c.value;
    EXPECT_EQ(DecodeUfloat16(c.code), c.decoded) << c.value;
  }
}

// The code for 25000 is 0x2435, so the buffer holds 24 35 and then 35 24. One reader takes both in
// turn, each with the order that wrote it.
TEST(Ufloat16Test, TravelsInTheCodecsOrder) {
  base::Bytes b;
  BigEndian.WriteUfloat16(b, 25000);
  LittleEndian.WriteUfloat16(b, 25000);
  EXPECT_EQ(base::HexEncode(b), "24353524");
  base::ByteReader r(b);
  EXPECT_EQ(*BigEndian.ReadUfloat16(r), 25000u);
  EXPECT_EQ(*LittleEndian.ReadUfloat16(r), 25000u);
}

}  // namespace
}  // namespace quic::protocol
