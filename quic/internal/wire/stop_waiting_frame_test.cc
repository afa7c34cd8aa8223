/*
 * Checks STOP_WAITING bytes in both byte orders, the writer's refusals and the parser's bound on
 * the distance. The parser also needs the carrying packet's number and length, so lambdas supply
 * them where a helper expects a parser that takes just a reader and a version.
 */
#include "quic/internal/wire/stop_waiting_frame.h"

#include <gtest/gtest.h>

#include "quic/qerr/errors.h"
#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

StopWaitingFrame MakeStopWaiting(protocol::PacketNumber least, protocol::PacketNumber pn,
                      protocol::PacketNumberLen len) {
  StopWaitingFrame f;
  f.LeastUnacked = least;
  f.PacketNumber = pn;
  f.PacketNumberLen = len;
  return f;
}

TEST(StopWaitingFrameTest, ByteExamples) {
  struct Case {
    StopWaitingFrame f;
    protocol::VersionNumber v;
    const char* hex;
  } cases[] = {
      {MakeStopWaiting(90, 100, 1), 39, "060a"},
      {MakeStopWaiting(90, 100, 2), 37, "060a00"},
      {MakeStopWaiting(90, 100, 2), 39, "06000a"},
      {MakeStopWaiting(90, 100, 4), 39, "060000000a"},
      {MakeStopWaiting(1, 0x1000000000001ULL, 6), 39,
       "060000000000"
       "00"},  // low 48 bits of 2^48
  };
  for (auto& c : cases) {
    auto p = test_tools::CheckFrameWire(c.f, {c.v, c.hex}, [&c](base::ByteReader& r, auto v) {
      return ParseStopWaitingFrame(r, c.f.PacketNumber, c.f.PacketNumberLen, v);
    });
    ASSERT_TRUE(p);
    // A 6-byte field carries only the low 48 bits of the difference.
    const protocol::PacketNumber delta = (c.f.PacketNumber - c.f.LeastUnacked) &
                                         (c.f.PacketNumberLen == 6 ? 0xFFFFFFFFFFFFULL : ~0ULL);
    // In the last case 0x1000000000001 - 1 is 2^48, whose low 48 bits are 0, so the parser returns
    // the packet number itself and not 1. The other cases get LeastUnacked back: 100 - 10 = 90.
    EXPECT_EQ(p->LeastUnacked, c.f.PacketNumber - delta);
  }
}

TEST(StopWaitingFrameTest, WriterErrors) {
  struct Case {
    StopWaitingFrame f;
    const char* text;
    // What Write has appended when it fails: the packet number checks come before any output, the
    // length check after the type byte.
    size_t bytes_left;
  } cases[] = {
      {MakeStopWaiting(0, 0, 1), "StopWaitingFrame: PacketNumber not set", 0},
      {MakeStopWaiting(11, 10, 1), "StopWaitingFrame: LeastUnacked can't be greater than the packet number",
       0},
      {MakeStopWaiting(1, 10, 0), "StopWaitingFrame: PacketNumberLen not set", 1},
      {MakeStopWaiting(1, 10, 3), "StopWaitingFrame: PacketNumberLen not set", 1},
  };
  for (auto& c : cases) {
    base::Bytes b;
    base::Error e = c.f.Write(b, 39);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(b.size(), c.bytes_left);
  }
  EXPECT_EQ(MakeStopWaiting(1, 10, 0).MinLength(39).error().Text(),
            "StopWaitingFrame: PacketNumberLen not set");
}

TEST(StopWaitingFrameTest, ParserChecksTheDelta) {
  // 0x0B is 11, one past packet number 10; the second input, 0x0A, sits on the bound and must
  // pass.
  base::Bytes b = {0x06, 0x0B};
  base::ByteReader r(b);
  auto p = ParseStopWaitingFrame(r, 10, 1, 39);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Code(), qerr::InvalidStopWaitingData);
  EXPECT_EQ(p.error().Detail(), "invalid LeastUnackedDelta 11 > packetNumber 10");

  b = {0x06, 0x0A};
  base::ByteReader r2(b);
  auto q = ParseStopWaitingFrame(r2, 10, 1, 39);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->LeastUnacked, 0u);
}

TEST(StopWaitingFrameTest, TruncatedInput) {
  // Whole, this is a valid frame for packet 100 with distance 10, so a prefix can fail only for
  // its missing bytes.
  base::Bytes full = {0x06, 0x00, 0x00, 0x00, 0x0A};
  test_tools::CheckEveryPrefixFails(
      full, 39, [](base::ByteReader& r, auto v) { return ParseStopWaitingFrame(r, 100, 4, v); });
}

}  // namespace
}  // namespace quic::wire
