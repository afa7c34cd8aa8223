/*
 * Pins the CONNECTION_CLOSE wire form in both byte orders, and the two different limits on the
 * reason: the writer accepts up to 65535 bytes, the parser up to 1350. Version 39 gives big-endian
 * integers and version 37 little-endian ones.
 */
#include "quic/internal/wire/connection_close_frame.h"

#include <gtest/gtest.h>

#include "quic/test_tools/frame_wire_check.h"

namespace quic::wire {
namespace {

TEST(ConnectionCloseFrameTest, ByteExample) {
  ConnectionCloseFrame f;
  f.ErrorCode = 25;
  f.ReasonPhrase = "No recent network activity.";
  // The reason has 27 characters, hence the length 0x1B, and 7 + 27 gives the minimum length 34
  // passed below.
  base::Bytes want = {0x02, 0, 0, 0, 25, 0x00, 0x1B};
  want.insert(want.end(), f.ReasonPhrase.begin(), f.ReasonPhrase.end());
  std::string hex = base::HexEncode(want);
  auto p = test_tools::CheckFrameWire(f, {39, hex, 34}, ParseConnectionCloseFrame);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ErrorCode, 25u);
  EXPECT_EQ(p->ReasonPhrase, f.ReasonPhrase);
}

TEST(ConnectionCloseFrameTest, LittleEndian) {
  ConnectionCloseFrame f;
  f.ErrorCode = 0x0102;
  f.ReasonPhrase = "x";
  base::Bytes b;
  ASSERT_FALSE(f.Write(b, 37));
  // Code 0x0102 becomes 02 01 00 00 and length 1 becomes 01 00.
  EXPECT_EQ(base::HexEncode(b),
            "02020100000100"
            "78");
}

TEST(ConnectionCloseFrameTest, ReasonTooLongForTheWriter) {
  ConnectionCloseFrame f;
  f.ErrorCode = 1;
  f.ReasonPhrase.assign(65536, 'x');
  base::Bytes b;
  EXPECT_EQ(f.Write(b, 39).Text(), "ConnectionFrame: ReasonPhrase too long");
  EXPECT_EQ(b.size(), 5u);
  f.ReasonPhrase.resize(65535);
  // Write appends, so the five bytes left by the refused call must go before the size is compared
  // with 7 + 65535.
  b.clear();
  EXPECT_FALSE(f.Write(b, 39));
  EXPECT_EQ(b.size(), *f.MinLength(39));
}

TEST(ConnectionCloseFrameTest, ReasonTooLongForTheParser) {
  // Reason length 1351 is refused before any of the reason is read; 1350 is read.
  for (uint16_t len : {1351, 1350}) {
    base::Bytes b = {0x02, 0, 0, 0, 1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    // The whole reason is supplied, so the refusal of 1351 comes from the limit and not from
    // missing bytes.
    b.resize(b.size() + len, 'y');
    base::ByteReader r(b);
    auto p = ParseConnectionCloseFrame(r, 39);
    if (len == 1350) {
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->ReasonPhrase.size(), 1350u);
      continue;
    }
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Code(), qerr::InvalidConnectionCloseData);
    EXPECT_EQ(p.error().Detail(), "reason phrase too long");
  }
}

}  // namespace
}  // namespace quic::wire
