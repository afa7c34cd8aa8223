/*
 * Tests the bytes of probe requests and the reading of replies. The first tests compare with fixed
 * hex or with messages packed here, and the last three exchange data with a Go program in both
 * directions. Probe and At build messages with a fixed time, so the encoded bytes are the same on
 * each run.
 */
#include "mpcore/speedtest/metric_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "quic/internal/wire/value_registry.h"
#include "quic/test_tools/hex.h"
#include "quic/test_tools/oracle.h"

namespace corvane::speedtest {
namespace {

using quic::test_tools::Hex;
using quic::test_tools::HexOf;
using quic::test_tools::OracleKind;
using quic::value::ValueTime;

constexpr char kGoProbe[] = "tests/go/probemsg/main.go";
// Seconds counted from year 1. They show up in the expected hex as the eight bytes
// 0000000eddca0859.
constexpr int64_t kYear1Seconds = 0x0eddca0859;

base::Bytes ProbeData() { return base::Bytes(kProbeData.begin(), kProbeData.end()); }

MetricMessage Probe(uint64_t id, std::string device, bool t2, ValueTime ts) {
  MetricMessage m;
  m.ID = id;
  m.Timestamp = ts;
  m.IsT2Acc = t2;
  m.Device = std::move(device);
  m.Data = ProbeData();
  return m;
}

// The 123456789 nanoseconds appear in the expected hex as 075bcd15.
ValueTime At(ValueTime::Zone z, int32_t offset = 0) {
  return ValueTime::FromYear1(kYear1Seconds, 123456789, z, offset);
}

TEST(MetricMessageTest, TimeByteForms) {
  struct Case {
    ValueTime t;
    const char* hex;
  };
  // A form byte, eight bytes of seconds, four of nanoseconds, then the zone offset in minutes: 8
  // hours is 480, or 01e0, and UTC is written as ffff. An offset of 3630 s is not a whole minute,
  // so it takes form 02 with 60 minutes (003c) and an extra byte for 30 seconds (1e).
  const Case cases[] = {
      {At(ValueTime::Zone::kFixed, 8 * 3600), "010000000eddca0859075bcd1501e0"},
      {At(ValueTime::Zone::kUTC), "010000000eddca0859075bcd15ffff"},
      {At(ValueTime::Zone::kFixed, 3600 + 30), "020000000eddca0859075bcd15003c1e"},
  };
  for (const Case& c : cases) {
    base::Bytes b;
    ASSERT_FALSE(c.t.MarshalBinary(b));
    EXPECT_EQ(HexOf(b), c.hex);
  }
}

TEST(MetricMessageTest, RequestBytes) {
  MessagePacker p;
  // Numbered from 65 as in the reference runtime's fresh process; the numbers only have to
  // agree within one datagram (from 64, the first id is one byte shorter).
  quic::wire::value::SetFirstTypeId(65);
  auto a = p.Pack(Probe(1, "eth0", false, At(ValueTime::Zone::kFixed, 8 * 3600)));
  ASSERT_TRUE(a.ok());
  // 107 bytes of descriptions, then one length byte and 45 bytes of value.
  EXPECT_EQ(a->size(), 153u);
  const std::string hex = HexOf(*a);
  // After the type number ff82, each field is led by its distance from the last one written, and
  // zero fields are left out. 0101 is ID 1, 010f the 15-byte time, 0304 skips IsT2Acc and RTT to
  // reach a 4-byte Device, 010f is the 15-byte Data, and 00 ends the record.
  EXPECT_NE(hex.find("ff820101010f010000000eddca0859075bcd1501e0030465746830010f"
                     "50494e472150494e472150494e472100"),
            std::string::npos)
      << hex;
  // T2 flag after the time; no device: the data's step is 4 (3 after the flag).
  auto b = p.Pack(Probe(2, "", true, At(ValueTime::Zone::kFixed, 8 * 3600)));
  ASSERT_TRUE(b.ok());
  EXPECT_NE(HexOf(*b).find("1501e00101030f50494e47"), std::string::npos);
  auto c = p.Pack(Probe(3, "", false, At(ValueTime::Zone::kFixed, 8 * 3600)));
  ASSERT_TRUE(c.ok());
  EXPECT_NE(HexOf(*c).find("1501e0040f50494e47"), std::string::npos);
  // Every datagram repeats the same descriptions.
  const size_t value_at = 107;  // the two descriptions: 1 + 89 and 1 + 16 bytes
  EXPECT_TRUE(
      std::equal(a->begin(), a->begin() + static_cast<std::ptrdiff_t>(value_at), c->begin()));
}

TEST(MetricMessageTest, UnpackForms) {
  MessagePacker p;
  std::string addr;
  MetricMessage m;
  // None of these holds a TAB, so Unpack refuses them before it decodes anything.
  for (const std::string& bad : std::vector<std::string>{"abc", "", std::string(16, '\0')}) {
    base::Bytes in(bad.begin(), bad.end());
    EXPECT_EQ(p.Unpack(in, addr, m).Text(), "invalid pong message");
  }
  auto req = p.Pack(Probe(7, "eth0", true, At(ValueTime::Zone::kFixed, 8 * 3600)));
  ASSERT_TRUE(req.ok());
  // A leading TAB: empty public address; bytes behind the value are never read.
  base::Bytes reply = {'\t'};
  reply.insert(reply.end(), req->begin(), req->end());
  base::Bytes padded = reply;
  padded.resize(1024, 0);
  for (const base::Bytes& in : {reply, padded}) {
    m = MetricMessage();
    // A leftover value shows that an empty address really overwrites the string.
    addr = "x";
    ASSERT_FALSE(p.Unpack(in, addr, m));
    EXPECT_EQ(addr, "");
    EXPECT_EQ(m.ID, 7u);
    EXPECT_TRUE(m.IsT2Acc);
    EXPECT_EQ(m.Timestamp, At(ValueTime::Zone::kFixed, 8 * 3600));
    EXPECT_EQ(m.Device, "eth0");
  }
  // A truncated reply is an error, whatever the buffer held before.
  for (size_t cut = 1; cut < req->size(); cut += 7) {
    base::Bytes part(reply.begin(), reply.end() - static_cast<std::ptrdiff_t>(cut));
    MetricMessage t;
    std::string a;
    EXPECT_TRUE(p.Unpack(part, a, t)) << cut;
    EXPECT_EQ(t.ID, 0u);
  }
  // An echo without a time decodes with the zero time.
  MetricMessage no_time = Probe(5, "", false, ValueTime());
  auto nt = p.Pack(no_time);
  ASSERT_TRUE(nt.ok());
  base::Bytes r2 = {'a', '\t'};
  r2.insert(r2.end(), nt->begin(), nt->end());
  // m still holds the time from the loop above, so a zero time here shows that the whole message
  // is replaced.
  ASSERT_FALSE(p.Unpack(r2, addr, m));
  EXPECT_TRUE(m.Timestamp.IsZero());
  EXPECT_EQ(addr, "a");
}

TEST(MetricMessageTest, RequestBytesEqualGo) {
  REQUIRE_ORACLE(OracleKind::kGo);
  auto go = quic::test_tools::RunGo(kGoProbe, {"encode"});
  ASSERT_TRUE(go.ok()) << go.err;
  // Equal bytes need equal type numbers on both sides; a decoder alone would accept other numbers.
  quic::wire::value::SetFirstTypeId(65);
  auto ours = MessagePacker().Pack(Probe(1, "eth0", false, At(ValueTime::Zone::kFixed, 8 * 3600)));
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(HexOf(*ours) + "\n", go.out);
}

TEST(MetricMessageTest, GoDecodesRequests) {
  REQUIRE_ORACLE(OracleKind::kGo);
  MessagePacker p;
  // Covers an empty and a 300-byte device name, the largest ID, and fixed, negative, UTC and local
  // zones.
  std::vector<MetricMessage> msgs = {
      Probe(1, "eth0", false, At(ValueTime::Zone::kFixed, 8 * 3600)),
      Probe(9, "", true, At(ValueTime::Zone::kUTC)),
      Probe(UINT64_MAX, std::string(300, 'w'), false, At(ValueTime::Zone::kFixed, -(5 * 3600))),
      Probe(123456, "Bonding", true,
            ValueTime::FromWall(base::WallTime::FromUnixNanos(1700000000123456789),
                                ValueTime::Zone::kLocal)),
  };
  std::string input;
  std::vector<std::string> want;
  for (const MetricMessage& m : msgs) {
    auto b = p.Pack(m);
    ASSERT_TRUE(b.ok());
    // One hex line per message, so the oracle's output lines match want by position.
    input += HexOf(*b) + "\n";
    int64_t unix = 0;
    ASSERT_TRUE(m.Timestamp.UnixSeconds(unix));
    // Left:0 expects the decoder to have used up the whole datagram.
    want.push_back(base::Sprintf(
        "ID:%d Unix:%d Nanos:%d Offset:%d UTC:%t IsT2Acc:%t RTT:0 Device:%s Data:%s Left:0", m.ID,
        unix, m.Timestamp.Nanos(), m.Timestamp.OffsetSeconds(),
        m.Timestamp.ZoneKind() == ValueTime::Zone::kUTC, m.IsT2Acc, m.Device,
        std::string(kProbeData)));
  }
  quic::test_tools::ProcessOptions o;
  o.input = input;
  auto go = quic::test_tools::RunGo(kGoProbe, {"decode"}, o);
  ASSERT_TRUE(go.ok()) << go.err;
  EXPECT_EQ(go.Lines(), want);
}

TEST(MetricMessageTest, GoRepliesDecodeByName) {
  REQUIRE_ORACLE(OracleKind::kGo);
  auto go = quic::test_tools::RunGo(kGoProbe, {"replies"});
  ASSERT_TRUE(go.ok()) << go.err;
  auto lines = go.Lines();
  ASSERT_EQ(lines.size(), 2u);
  MessagePacker p;
  std::string addr;
  MetricMessage m;
  // The reply was encoded by Go, so this checks that fields find their place by name and that the
  // address stops before the TAB.
  ASSERT_FALSE(p.Unpack(Hex(lines[0]), addr, m));
  EXPECT_EQ(addr, "1.2.3.4:5555");
  EXPECT_EQ(m.ID, 42u);
  EXPECT_TRUE(m.IsT2Acc);
  EXPECT_EQ(m.Device, "eth9");
  EXPECT_EQ(m.Timestamp, At(ValueTime::Zone::kFixed, 8 * 3600));
  EXPECT_EQ(m.Data, ProbeData());
  // ID 9 puts a TAB byte inside the encoded part; only the first TAB splits.
  m = MetricMessage();
  ASSERT_FALSE(p.Unpack(Hex(lines[1]), addr, m));
  EXPECT_EQ(m.ID, 9u);
  EXPECT_FALSE(m.IsT2Acc);
}

}  // namespace
}  // namespace corvane::speedtest
