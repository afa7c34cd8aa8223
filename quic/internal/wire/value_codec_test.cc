/*
 * Checks the value encoding from integers through records and PATH_INFO frames to top-level values
 * and times, mostly against exact bytes. A message is its length, a signed type id, negative for a
 * definition, and the content. Ids for defined types are numbered per process in order of first
 * use, while an Encoder remembers which definitions it has sent on its own stream. The fixture
 * therefore restarts the numbering before each test, and a test that encodes several types depends
 * on the order of its calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/internal/wire/value_primitives.h"
#include "quic/internal/wire/value_registry.h"
#include "quic/test_tools/value_test_record.h"
#include "quic/test_tools/hex.h"

namespace quic::wire::value {
namespace {

class ValueCodecTest : public ::testing::Test {
 protected:
  // Id 64 is written ff80 in a value and, as -64, 7f in a definition. Without the restart the
  // expected bytes would depend on which tests ran earlier.
  void SetUp() override { SetFirstTypeId(64); }
};

TEST_F(ValueCodecTest, UnsignedIntegers) {
  // Up to 127 a number is its own byte. Above that come the negated byte count and the bytes, high
  // one first: 256 needs two, so fe, which is -2, then 0100.
  const struct {
    uint64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},         {127, "7f"},
      {128, "ff80"},     {256, "fe0100"},
      {65535, "feffff"}, {std::numeric_limits<uint64_t>::max(), "f8ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    base::Bytes b;
    AppendUint(b, c.v);
    EXPECT_EQ(test_tools::HexOf(b), c.hex) << c.v;
    base::ByteReader r(b);
    // Differs from the first expected value, so a reader that left it untouched would fail for 0.
    uint64_t got = 1;
    ASSERT_FALSE(ReadUint(r, got)) << c.hex;
    EXPECT_EQ(got, c.v);
    EXPECT_EQ(r.Len(), 0u);
  }
}

TEST_F(ValueCodecTest, SignedIntegers) {
  // The sign goes into the low bit: v doubled when it is not negative, otherwise its complement
  // doubled plus 1. So 1 gives 2, -1 gives 1, and -65 gives 64 * 2 + 1 = 129, written ff81.
  const struct {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "02"},
      {-1, "01"},
      {64, "ff80"},
      {-64, "7f"},
      {-2, "03"},
      {63, "7e"},
      {-65, "ff81"},
      {std::numeric_limits<int64_t>::min(), "f8ffffffffffffffff"},
      {std::numeric_limits<int64_t>::max(), "f8fffffffffffffffe"},
  };
  for (const auto& c : cases) {
    base::Bytes b;
    AppendInt(b, c.v);
    EXPECT_EQ(test_tools::HexOf(b), c.hex) << c.v;
    base::ByteReader r(b);
    int64_t got = 1;
    ASSERT_FALSE(ReadInt(r, got)) << c.hex;
    EXPECT_EQ(got, c.v);
  }
}

TEST_F(ValueCodecTest, BadIntegersFail) {
  // f7 and 80 announce 9 and 128 bytes, more than a 64-bit value holds; the others promise 1, 2
  // and 8 bytes and have one too few.
  for (const char* hex : {"f7", "80", "ff", "fe01", "f8ffffffffffffff"}) {
    base::Bytes b = test_tools::Hex(hex);
    base::ByteReader r(b);
    uint64_t u;
    EXPECT_TRUE(ReadUint(r, u)) << hex;
  }
}

// The whole PATH_INFO frame of the example, with "PathInfoFrame" holding id 64.
constexpr char kPathInfoExample[] =
    "13487f0301010d50617468496e666f4672616d6501ff80000104010650617468494401060001085072696f72697479"
    "01060001094c6f63616c41646472010c0001034e4943010c0000001dff80010102103139322e3136382e312e323a35"
    "30303001046574683000";

TEST_F(ValueCodecTest, PathInfoExampleWrittenAndParsed) {
  PathInfoFrame f(1, 0, "192.168.1.2:5000", "eth0");
  base::Bytes b;
  ASSERT_FALSE(f.Write(b, protocol::Version39));
  // One type byte, a definition of 73 bytes (length 48 hex is 72, plus its own byte) and a value
  // of 30 make 104. In the value the second field is 0 and left out, so the third is announced
  // with difference 2.
  EXPECT_EQ(test_tools::HexOf(b), kPathInfoExample);
  EXPECT_EQ(b.size(), 104u);
  auto len = f.MinLength(protocol::Version39);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, 104u);

  // A PING byte after the frame stays unread.
  b.push_back(0x07);
  base::ByteReader r(b);
  PathInfoFrame got;
  ASSERT_FALSE(ParsePathInfoFrame(r, protocol::Version39, got));
  EXPECT_EQ(got, f);
  EXPECT_EQ(r.Len(), 1u);
}

TEST_F(ValueCodecTest, EveryFrameRepeatsTheSameDefinition) {
  PathInfoFrame a(1, 0, "192.168.1.2:5000", "eth0");
  PathInfoFrame b(7, 3, "10.0.0.1:1", "wlan0");
  base::Bytes ba, bb;
  ASSERT_FALSE(a.Write(ba, protocol::Version39));
  ASSERT_FALSE(b.Write(bb, protocol::Version39));
  // Type byte, then the 73-byte definition message.
  ASSERT_GT(ba.size(), 74u);
  ASSERT_GT(bb.size(), 74u);
  EXPECT_EQ(base::Bytes(ba.begin(), ba.begin() + 74), base::Bytes(bb.begin(), bb.begin() + 74));
}

TEST_F(ValueCodecTest, ZeroAndEmptyRecords) {
  base::Bytes b;
  Encoder enc(b);
  ASSERT_FALSE(enc.Encode(PathInfoFrame()));
  // All fields zero: the value message is id 64 and the end of the record.
  ASSERT_EQ(b.size(), 73u + 4u);
  EXPECT_EQ(test_tools::HexOf(base::Bytes(b.end() - 4, b.end())), "03ff8000");

  // A record without fields takes the next id, 65.
  base::Bytes e;
  Encoder enc2(e);
  ASSERT_FALSE(enc2.Encode(TestEmpty()));
  EXPECT_EQ(test_tools::HexOf(e), "11ff8103010105456d70747901ff8200000003ff8200");
  // A second value of a type already defined on this stream sends no definition.
  e.clear();
  ASSERT_FALSE(enc2.Encode(TestEmpty()));
  EXPECT_EQ(test_tools::HexOf(e), "03ff8200");
}

TEST_F(ValueCodecTest, NonRecordValuesCarryALeadingZero) {
  // These types have fixed ids, so no definition is sent: 03060005 is length 3, id 3 doubled to
  // 06, the zero, then 5.
  const struct {
    base::Bytes (*make)();
    const char* hex;
  } cases[] = {
      {[] {
         base::Bytes b;
         Encoder(b).Encode(uint64_t{5});
         return b;
       },
       "03060005"},
      {[] {
         base::Bytes b;
         Encoder(b).Encode(std::string("ab"));
         return b;
       },
       "050c00026162"},
      {[] {
         base::Bytes b;
         Encoder(b).Encode(true);
         return b;
       },
       "03020001"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_tools::HexOf(c.make()), c.hex);
  base::Bytes b = test_tools::Hex("050c00026162");
  base::ByteReader r(b);
  std::string s;
  ASSERT_FALSE(Decoder(r).Decode(s));
  EXPECT_EQ(s, "ab");
  // The same string with 01 in place of the leading zero, which the decoder must refuse.
  b = test_tools::Hex("050c01026162");
  base::ByteReader r2(b);
  EXPECT_TRUE(Decoder(r2).Decode(s));
}

struct W {
  int64_t X = 0;
  static const ValueType& ValueRecord() {
    static const ValueType t = Record<W>("W", {VALUE_FIELD(W, X)}, "main");
    return t;
  }
};

// Top-level values of each shape, each from a fresh encoder, in one process whose ids start at
// 65: the bytes the Go toolchain gives for the same sequence.
TEST_F(ValueCodecTest, TopLevelValuesMatchGo) {
  // Replaces the 64 from SetUp. The string vector then takes 65, the time 66, W 67 and the vector
  // of W 68, so reordering the calls below would change the bytes.
  SetFirstTypeId(65);
  auto enc = [](const auto& v) {
    base::Bytes b;
    EXPECT_FALSE(Encoder(b).Encode(v));
    return test_tools::HexOf(b);
  };
  EXPECT_EQ(enc(std::vector<std::string>{"a"}), "0cff81020102ff8200010c000006ff8200010161");
  EXPECT_EQ(enc(*ValueTime::FromUnix(1, 0)),
            "10ff830501010454696d6501ff8400000013ff84000f010000000e7791f70100000000ffff");
  EXPECT_EQ(
      enc(std::vector<W>{{1}}),
      "0dff87020102ff880001ff86000015ff85030101015701ff86000101010158010400000007ff880001010200");
  EXPECT_EQ(enc(int8_t{-3}), "03040005");
  // W keeps id 67 from the call before, but a new encoder has to send its definition again.
  EXPECT_EQ(enc(W{}), "15ff85030101015701ff86000101010158010400000003ff8600");
  EXPECT_EQ(enc(ValueTime()),
            "10ff830501010454696d6501ff8400000013ff84000f01000000000000000000000000ffff");

  // The vector's definition comes first and names element type 67 before that type is defined, so
  // the decoder has to accept a reference it can resolve only later.
  base::Bytes b = test_tools::Hex(
      "0dff87020102ff880001ff86000015ff85030101015701ff86000101010158010400000007ff880001010200");
  base::ByteReader r(b);
  std::vector<W> got;
  ASSERT_FALSE(Decoder(r).Decode(got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].X, 1);
}

TEST_F(ValueCodecTest, TimeForms) {
  // The layout is a form byte, 8 bytes of seconds since year 1, 4 of nanoseconds and 2 of zone
  // offset in minutes, with ffff for UTC. Form 02 adds a byte of leftover seconds: 3630 is 60
  // minutes, 003c, and 30 seconds, 1e.
  const struct {
    ValueTime t;
    const char* hex;
  } cases[] = {
      {ValueTime::FromYear1(1, 0), "01000000000000000100000000ffff"},
      {ValueTime::FromYear1(1, 0, ValueTime::Zone::kFixed, 3630),
       "02000000000000000100000000003c1e"},
      {ValueTime::FromYear1(1, 7, ValueTime::Zone::kFixed, 0), "010000000000000001000000070000"},
  };
  for (const auto& c : cases) {
    base::Bytes b;
    ASSERT_FALSE(c.t.MarshalBinary(b));
    EXPECT_EQ(test_tools::HexOf(b), c.hex);
    auto back = ValueTime::UnmarshalBinary(b);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Year1Seconds(), c.t.Year1Seconds());
    EXPECT_EQ(back->Nanos(), c.t.Nanos());
    EXPECT_EQ(back->OffsetSeconds(), c.t.OffsetSeconds());
  }
  // -60 and -90 both come to minute -1, which is ffff, the mark for UTC. The other two give 32768
  // and -32769 minutes, just outside 16 signed bits.
  for (int32_t bad : {-60, -90, 32768 * 60, -32769 * 60}) {
    base::Bytes b;
    EXPECT_TRUE(ValueTime::FromYear1(1, 0, ValueTime::Zone::kFixed, bad).MarshalBinary(b)) << bad;
  }
  // In turn: no input, an unknown form, one byte short, form 02 without its seconds byte, and 10^9
  // nanoseconds, one past the last valid value.
  for (const char* bad : {"", "03000000000000000100000000ffff", "01000000000000000100000000ff",
                          "02000000000000000100000000ffff", "0100000000000000013b9aca00ffff"}) {
    EXPECT_FALSE(ValueTime::UnmarshalBinary(test_tools::Hex(bad)).ok()) << bad;
  }
}

TEST_F(ValueCodecTest, TimeTextAndWallClock) {
  EXPECT_EQ(ValueTime().String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ValueTime::FromUnix(1700000000, 500000000)->String(), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(ValueTime::FromUnix(1700000000, 0, ValueTime::Zone::kFixed, 3630)->String(),
            "2023-11-14T23:13:50+01:00:30");
  EXPECT_EQ(ValueTime::FromUnix(-1, 0, ValueTime::Zone::kFixed, -300 * 60)->String(),
            "1969-12-31T18:59:59-05:00");
  // A wall-clock instant before 1970 keeps its nanoseconds within the second.
  ValueTime t = ValueTime::FromWall(base::WallTime::FromUnixNanos(-1), ValueTime::Zone::kUTC);
  // One nanosecond before 1970 rounds down to second -1 with 999999999 left over; rounding toward
  // zero would need negative nanoseconds.
  int64_t unix = 0;
  ASSERT_TRUE(t.UnixSeconds(unix));
  EXPECT_EQ(unix, -1);
  EXPECT_EQ(t.Nanos(), 999999999u);
  // Moving the largest count to a year 1 base would overflow 64 bits.
  EXPECT_FALSE(ValueTime::FromUnix(std::numeric_limits<int64_t>::max(), 0).ok());
}

struct TimeHolder {
  ValueTime When;
  static const ValueType& ValueRecord() {
    static const ValueType t = Record<TimeHolder>("TimeHolder", {VALUE_FIELD(TimeHolder, When)});
    return t;
  }
};

TEST_F(ValueCodecTest, TimeFieldIsLengthPrefixed) {
  TimeHolder h{ValueTime::FromYear1(1, 0)};
  base::Bytes b;
  // The value message announces 14 hex, 20 bytes: id 2, field difference 1, length 1, time 15, end
  // 1. The definitions precede it, so the test searches for it instead of comparing the whole
  // output.
  ASSERT_FALSE(Encoder(b).Encode(h));
  // Value message: id 64, field difference 1, length 0F, the form, end of record.
  EXPECT_NE(test_tools::HexOf(b).find("14ff80010f01000000000000000100000000ffff00"), std::string::npos) << test_tools::HexOf(b);
  // The zero time is left out.
  base::Bytes z;
  ASSERT_FALSE(Encoder(z).Encode(TimeHolder{}));
  EXPECT_EQ(test_tools::HexOf(base::Bytes(z.end() - 4, z.end())), "03ff8000");
}

// Local times carry the zone's offset; decoding gives a local time when the offset matches.
TEST_F(ValueCodecTest, LocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards the old pointer only
  // tells whether TZ was set.
  std::string saved = old ? old : "";
  // POSIX counts offsets west of UTC as positive, so -1:30 lies 90 minutes east: 5400 seconds,
  // stored as 005a.
  setenv("TZ", "XYZ-1:30", 1);
  tzset();
  ValueTime t = ValueTime::FromYear1(ValueTime::kUnixToYear1, 0, ValueTime::Zone::kLocal);
  EXPECT_EQ(t.OffsetSeconds(), 5400);
  base::Bytes b;
  ASSERT_FALSE(t.MarshalBinary(b));
  EXPECT_EQ(test_tools::HexOf(b), "010000000e7791f70000000000005a");
  auto back = ValueTime::UnmarshalBinary(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ZoneKind(), ValueTime::Zone::kLocal);
  // 003c is 60 minutes, which isn't the local 90, so the decoded time gets a fixed zone.
  auto fixed = ValueTime::UnmarshalBinary(test_tools::Hex("010000000e7791f70000000000003c"));
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->ZoneKind(), ValueTime::Zone::kFixed);
  EXPECT_EQ(fixed->OffsetSeconds(), 3600);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The C library must take up the restored TZ too, or later tests in this process would still see
  // the 90-minute zone.
  tzset();
}

}  // namespace
}  // namespace quic::wire::value
