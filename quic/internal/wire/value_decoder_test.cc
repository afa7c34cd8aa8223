#include "quic/internal/wire/value_decoder.h"

#include <gtest/gtest.h>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/internal/wire/value_primitives.h"
#include "quic/internal/wire/value_registry.h"
#include "quic/test_tools/value_test_record.h"
#include "quic/test_tools/hex.h"

namespace quic::wire::value {
namespace {

// A message: the body's length, then the body.
std::string Msg(const std::string& body_hex) {
  base::Bytes b;
  AppendUint(b, body_hex.size() / 2);
  return base::HexEncode(b) + body_hex;
}

std::string Text(const std::string& s) {
  base::Bytes b;
  AppendText(b, s);
  return base::HexEncode(b);
}

// Definition body of record type `id` (given as its signed encoding) with fields of the given
// names and type ids (signed encodings too).
std::string RecordDef(const std::string& neg_id, const std::string& id, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string s = neg_id + "030101" + Text(name) + "01" + id + "00";
  if (!fields.empty()) {
    s += "01" + base::HexEncode(base::Bytes{static_cast<uint8_t>(fields.size())});
    for (const auto& [n, t] : fields) s += "01" + Text(n) + "01" + t + "00";
  }
  return s + "0000";
}

base::Error DecodeHex(const std::string& hex, PathInfoFrame& out, size_t* left = nullptr) {
  base::Bytes b = test_tools::Hex(hex);
  base::ByteReader r(b);
  Decoder d(r);
  base::Error e = d.Decode(out);
  if (left) *left = r.Len();
  return e;
}

// PathInfoFrame's definition with id 64.
std::string PathInfoDef() {
  return Msg(RecordDef("7f", "ff80", "PathInfoFrame",
                       {{"PathID", "06"}, {"Priority", "06"}, {"LocalAddr", "0c"}, {"NIC", "0c"}}));
}

TEST(ValueDecoderTest, RejectedStreams) {
  const std::string def = PathInfoDef();
  const std::string value =
      Msg("ff80"
          "0101"
          "00");
  const struct {
    const char* what;
    std::string hex;
    const char* text;
  } cases[] = {
      {"id 64 defined twice", def + def + value, "duplicate"},
      {"definition of id 10", Msg(RecordDef("13", "14", "X", {})) + value, "reserved"},
      {"value of an undefined id",
       Msg("ff82"
           "0101"
           "00"),
       "undefined"},
      {"signed wire field into unsigned",
       Msg(RecordDef("7f", "ff80", "PathInfoFrame", {{"PathID", "04"}})) + value, "wrong type"},
      {"300 into an 8-bit field",
       def + Msg("ff80"
                 "01fe012c"
                 "00"),
       "out of range"},
      {"no field name matches",
       Msg(RecordDef("7f", "ff80", "PathInfoFrame", {{"Other", "06"}})) + value,
       "no fields matched"},
      {"a record value into a record from an unsigned",
       Msg("06"
           "00"
           "05"),
       "wrong type"},
      {"definition longer than its record", Msg(RecordDef("7f", "ff80", "P", {}) + "00") + value,
       "extra data"},
      {"value longer than its record",
       def + Msg("ff80"
                 "0101"
                 "00"
                 "00"),
       "extra data"},
      {"empty message", "00", "empty"},
      {"field number beyond the definition",
       def + Msg("ff80"
                 "05"
                 "01"
                 "00"),
       "out of range"},
      {"text longer than its message",
       def + Msg("ff80"
                 "03"
                 "fb0100000000"
                 "00"),
       "length"},
      {"message claims 2^63 bytes", "f88000000000000000", "message length"},
      {"bad count byte", "f7", "count"},
  };
  for (const auto& c : cases) {
    PathInfoFrame f;
    base::Error e = DecodeHex(c.hex, f);
    ASSERT_TRUE(e) << c.what;
    EXPECT_NE(e.Text().find(c.text), std::string::npos) << c.what << ": " << e.Text();
  }
}

TEST(ValueDecoderTest, EndOfData) {
  PathInfoFrame f;
  EXPECT_TRUE(DecodeHex("", f).IsEOF());
  base::Error e = DecodeHex(PathInfoDef(), f);
  EXPECT_EQ(e.Kind(), base::ErrorKind::kUnexpectedEOF) << e.Text();
  // A message cut short.
  e = DecodeHex(PathInfoDef().substr(0, 40), f);
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.IsEOF());
}

// The sender's record has fields this side lacks, of several kinds; they are skipped and the
// bytes after the value stay unread.
struct PathInfoPlus {
  protocol::PathID PathID = 0;
  std::vector<TestInner> Extra;
  uint8_t Priority = 0;
  std::string LocalAddr;
  ValueTime When;
  std::vector<std::vector<std::string>> Grid;
  TestInner Inner;
  std::string NIC;
  static const ValueType& ValueRecord() {
    static const ValueType t = Record<PathInfoPlus>(
        "PathInfoFrame", {VALUE_FIELD(PathInfoPlus, PathID), VALUE_FIELD(PathInfoPlus, Extra),
                          VALUE_FIELD(PathInfoPlus, Priority), VALUE_FIELD(PathInfoPlus, LocalAddr),
                          VALUE_FIELD(PathInfoPlus, When), VALUE_FIELD(PathInfoPlus, Grid),
                          VALUE_FIELD(PathInfoPlus, Inner), VALUE_FIELD(PathInfoPlus, NIC)});
    return t;
  }
};

TEST(ValueDecoderTest, UnknownFieldsAreSkipped) {
  PathInfoPlus p;
  p.PathID = 3;
  p.Extra = {{1, "x"}, {-5, ""}};
  p.Priority = 9;
  p.LocalAddr = "10.0.0.2:443";
  p.When = ValueTime::FromYear1(12345, 6);
  p.Grid = {{"a", "b"}, {}};
  p.Inner = {7, "y"};
  p.NIC = "eth1";
  base::Bytes b;
  Encoder enc(b);
  ASSERT_FALSE(enc.Encode(p));
  ASSERT_FALSE(enc.Encode(p));
  b.push_back(0x07);
  base::ByteReader r(b);
  Decoder dec(r);
  for (int i = 0; i < 2; ++i) {
    PathInfoFrame f;
    ASSERT_FALSE(dec.Decode(f)) << i;
    EXPECT_EQ(f, PathInfoFrame(3, 9, "10.0.0.2:443", "eth1"));
  }
  EXPECT_EQ(r.Len(), 1u);
}

// Local fields the value does not carry keep what they held.
TEST(ValueDecoderTest, AbsentFieldsKeepTheirValue) {
  PathInfoFrame f(5, 6, "keep", "me");
  ASSERT_FALSE(DecodeHex(PathInfoDef() + Msg("ff80"
                                             "0101"
                                             "00"),
                         f));
  EXPECT_EQ(f, PathInfoFrame(1, 6, "keep", "me"));
}

// A recursive definition cannot drive the decoder deeper than its limit.
TEST(ValueDecoderTest, NestingIsBounded) {
  std::string def =
      Msg(RecordDef("7f", "ff80", "PathInfoFrame", {{"PathID", "06"}, {"Next", "ff80"}}));
  std::string nested;
  for (int i = 0; i < 500; ++i) nested += "02";
  std::string body = "ff80" + nested + std::string(1000, '0');
  PathInfoFrame f;
  base::Error e = DecodeHex(def + Msg(body), f);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("deep"), std::string::npos) << e.Text();
  // Shallow nesting decodes.
  ASSERT_FALSE(DecodeHex(def + Msg("ff80"
                                   "0101"
                                   "01"
                                   "0102"
                                   "00"
                                   "00"),
                         f));
  EXPECT_EQ(f.PathID, 1);
}

TEST(ValueDecoderTest, StreamSourceIsBounded) {
  // A 9-byte stream claiming 2^63 bytes fails after reading those 9 bytes.
  base::Bytes in = test_tools::Hex("f88000000000000000");
  size_t pos = 0, asked = 0;
  Decoder d([&](uint8_t* dst, size_t n) -> base::Error {
    asked += n;
    if (pos == in.size()) return base::Error::EOF_();
    if (in.size() - pos < n) return base::Error::UnexpectedEOF();
    std::copy(in.begin() + pos, in.begin() + pos + n, dst);
    pos += n;
    return {};
  });
  PathInfoFrame f;
  base::Error e = d.Decode(f);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("too long"), std::string::npos) << e.Text();
  EXPECT_EQ(asked, 9u);
}

TEST(ValueDecoderTest, ListCountsAreCheckedBeforeAllocating) {
  SetFirstTypeId(64);
  TestRecord rec;
  rec.Ints = {1, 2, 3};
  base::Bytes b;
  ASSERT_FALSE(Encoder(b).Encode(rec));
  // Find the Ints list in the value message (count 3, then 02 04 06) and inflate its count.
  std::string hex = base::HexEncode(b);
  size_t at = hex.rfind("03020406");
  ASSERT_NE(at, std::string::npos);
  // Same length: 7f is 127 elements, more than the message holds.
  hex.replace(at, 2, "7f");
  base::Bytes bad = test_tools::Hex(hex);
  base::ByteReader r(bad);
  TestRecord out;
  base::Error e = Decoder(r).Decode(out);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("exceeds"), std::string::npos) << e.Text();
}

// Values of any type can be read and dropped; the next value still decodes.
TEST(ValueDecoderTest, DiscardDropsOneValue) {
  SetFirstTypeId(64);
  base::Bytes b;
  Encoder enc(b);
  TestRecord rec;
  rec.Inners = {{1, "x"}};
  rec.When = ValueTime::FromYear1(5, 0);
  ASSERT_FALSE(enc.Encode(rec));
  ASSERT_FALSE(enc.Encode(std::string("reply")));
  ASSERT_FALSE(enc.Encode(std::vector<int32_t>{1, 2}));
  ASSERT_FALSE(enc.Encode(PathInfoFrame(4, 0, "", "x")));
  base::ByteReader r(b);
  Decoder dec(r);
  ASSERT_FALSE(dec.Discard());
  ASSERT_FALSE(dec.Discard());
  ASSERT_FALSE(dec.Discard());
  PathInfoFrame f;
  ASSERT_FALSE(dec.Decode(f));
  EXPECT_EQ(f, PathInfoFrame(4, 0, "", "x"));
  EXPECT_TRUE(dec.Discard().IsEOF());
}

// Bodies of the kinds the local records cannot express, as the reference runtime encodes them
// (each a whole stream: definitions, then the value).
struct SkipBodyCase {
  const char* kind;
  const char* stream;
};
const SkipBodyCase kSkipBodyCases[] = {
    {"map", "0eff81040102ff8200010c0104000007ff820001016102"},
    {"array", "0eff83010102ff840001040104000006ff8400020201"},
    {"complex", "070e00fef83fffc0"},
    // An interface field holding a record whose definition travels inside the value.
    {"interface",
     "24ff8503010105426f78656401ff860001020103416e7901100001045461696c010c0000002dff86010a6d6169"
     "6e2e496e6e6572ff8703010105496e6e657201ff88000102010141010400010142010c0000000dff8806010a01"
     "01780001017400"},
    // Definitions met first inside the value: one ends the value's message (the value goes on
    // in the next), the other sits inside the message followed by a length.
    {"freshinterface",
     "2eff8103010105426f78656401ff820001030103416e7901100001054f7468657201100001045461696c010c00"
     "000027ff82010a6d61696e2e4672657368ff8303010105467265736801ff84000101010158010400000029ff84"
     "0301020001096d61696e2e44656570ff85030101044465657001ff86000101010159010c0000000dff86040101"
     "64000103656e6400"},
    {"nilinterface",
     "24ff8503010105426f78656401ff860001020103416e7901100001045461696c010c00000006ff8602017400"},
};

// Streams of one value of each kind: the fixtures above, and what the local encoder writes.
std::vector<std::pair<std::string, base::Bytes>> SkipBodyStreams() {
  std::vector<std::pair<std::string, base::Bytes>> out;
  for (const SkipBodyCase& c : kSkipBodyCases) out.emplace_back(c.kind, test_tools::Hex(c.stream));
  auto add = [&](const char* kind, const auto& v) {
    SetFirstTypeId(65);
    base::Bytes b;
    Encoder enc(b);
    EXPECT_FALSE(enc.Encode(v));
    out.emplace_back(kind, std::move(b));
  };
  add("bool", true);
  add("int", int64_t{-77});
  add("uint", uint64_t{1} << 63);
  add("float", 2.5);
  add("bytes", base::Bytes{1, 2, 3});
  add("text", std::string("rpc: can't find method Control.X"));
  add("list", std::vector<std::string>{"a", "", "b"});
  add("empty record", TestEmpty{});
  add("time", ValueTime::FromYear1(9, 7));
  TestRecord rec;
  rec.Text = "t";
  rec.Inners = {{1, "x"}, {2, ""}};
  rec.Matrix = {{1, 2}, {}};
  rec.When = ValueTime::FromYear1(5, 0);
  add("record", rec);
  return out;
}

// Every kind is read and dropped whole, and what follows it is the next value.
TEST(ValueDecoderTest, DiscardSkipsEveryWireKind) {
  for (const auto& [kind, stream] : SkipBodyStreams()) {
    SCOPED_TRACE(kind);
    base::Bytes b = stream;
    base::Bytes tail = test_tools::Hex(PathInfoDef() + Msg("ff80010100"));
    // The marker's definition uses id 64, below what the bodies use.
    b.insert(b.end(), tail.begin(), tail.end());
    base::ByteReader r(b);
    Decoder dec(r);
    base::Error e = dec.Discard();
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(r.Len(), tail.size());
    PathInfoFrame f;
    e = dec.Decode(f);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(f.PathID, 1);
    EXPECT_TRUE(dec.Discard().IsEOF());
  }
}

// A body cut short (its message length adjusted, so the framing stays sound) or with a byte
// changed is an error or a clean skip, and the reader never moves past that message.
TEST(ValueDecoderTest, DiscardOfDamagedBodiesStaysInsideTheMessage) {
  const base::Bytes sentinel = {0x03, 0xff, 0x80, 0x00};
  for (const auto& [kind, stream] : SkipBodyStreams()) {
    SCOPED_TRACE(kind);
    // The last message holds the value; everything before it is definitions.
    base::ByteReader probe(stream);
    size_t last = 0;
    while (probe.Len() > 0) {
      last = stream.size() - probe.Len();
      uint64_t n;
      ASSERT_FALSE(ReadUint(probe, n));
      probe.Skip(static_cast<size_t>(n));
    }
    base::ByteReader head(base::ByteSpan(stream).subspan(last));
    uint64_t body_len;
    ASSERT_FALSE(ReadUint(head, body_len));
    const base::ByteSpan body = head.Rest();
    const base::Bytes defs(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(last));
    auto run = [&](const base::Bytes& value_body, bool want_error) {
      base::Bytes b = defs;
      AppendUint(b, value_body.size());
      b.insert(b.end(), value_body.begin(), value_body.end());
      b.insert(b.end(), sentinel.begin(), sentinel.end());
      base::ByteReader r(b);
      Decoder dec(r);
      base::Error e = dec.Discard();
      if (want_error) {
        EXPECT_TRUE(e) << "body of " << value_body.size() << " bytes";
      }
      EXPECT_EQ(r.Len(), sentinel.size());
    };
    // Cut before the id is an empty message, refused at the framing; from one byte on, the
    // value itself is short.
    for (size_t cut = 1; cut < body.size(); ++cut) {
      run(base::Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(cut)), true);
    }
    for (size_t at = 0; at < body.size(); ++at) {
      base::Bytes changed(body.begin(), body.end());
      changed[at] ^= 0xa5;
      run(changed, false);
    }
    base::Bytes longer(body.begin(), body.end());
    longer.push_back(0);
    run(longer, true);
  }
}

TEST(ValueDecoderTest, PathInfoParserReportsDecoderErrors) {
  base::Bytes b = test_tools::Hex("13" + PathInfoDef() +
                        Msg("ff80"
                            "01fe012c"
                            "00"));
  base::ByteReader r(b);
  PathInfoFrame f;
  EXPECT_TRUE(ParsePathInfoFrame(r, protocol::Version39, f));
  base::ByteReader empty(base::ByteSpan{});
  EXPECT_TRUE(ParsePathInfoFrame(empty, protocol::Version39, f).IsEOF());
}

}  // namespace
}  // namespace quic::wire::value
