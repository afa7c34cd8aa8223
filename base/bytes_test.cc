/*
 * Checks the cursor rules of the reader, the appends of the writer and the hexadecimal helpers on
 * short buffers. The reader tests look at the position as well as the result, because a failed
 * multi-byte read still moves the cursor to the end, while a failed single-byte read leaves it
 * alone. Outside the ReadFull table, the reader steps of a test share one cursor, so their order
 * matters.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ByteReaderTest, ReadByteAtEndIsEOFWithNothingConsumed) {
  Bytes d = {1, 2};
  ByteReader r(d);
  EXPECT_EQ(*r.ReadByte(), 1);
  EXPECT_EQ(*r.ReadByte(), 2);
  auto end = r.ReadByte();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().IsEOF());
  EXPECT_EQ(r.Pos(), 2u);
  // The 9 is a marker: a failed read must leave the caller's variable as it was.
  uint8_t b = 9;
  EXPECT_FALSE(r.ReadByte(b));
  EXPECT_EQ(b, 9);
}

TEST(ByteReaderTest, ReadFullRules) {
  struct {
    size_t have;
    size_t want;
    bool ok;
    bool eof;  // EOF (true) or unexpected EOF (false) on failure
  } cases[] = {
      {0, 0, true, false},  {0, 1, false, true},  {3, 3, true, false},
      {3, 4, false, false}, {1, 8, false, false}, {5, 2, true, false},
  };
  for (auto c : cases) {
    Bytes d(c.have, 0x5a);
    ByteReader r(d);
    uint8_t dst[8] = {};
    Error e = r.ReadFull(dst, c.want);
    EXPECT_EQ(e.ok(), c.ok) << c.have << "/" << c.want;
    if (!c.ok) {
      EXPECT_EQ(e.Kind(), c.eof ? ErrorKind::kEOF : ErrorKind::kUnexpectedEOF)
          << c.have << "/" << c.want;
      EXPECT_EQ(r.Len(), 0u);  // what was there is consumed
      for (size_t i = 0; i < c.have; ++i) EXPECT_EQ(dst[i], 0x5a);
    } else {
      EXPECT_EQ(r.Pos(), c.want);
    }
  }
}

TEST(ByteReaderTest, ReadSpanRules) {
  Bytes d = {1, 2, 3};
  ByteReader r(d);
  auto s = r.ReadSpan(2);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[1], 2);
  auto bad = r.ReadSpan(2);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::kUnexpectedEOF);
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.ReadSpan(1).error().IsEOF());
  // Zero bytes can be had even at the end, since 0 left is not fewer than 0 wanted.
  EXPECT_TRUE(r.ReadSpan(0).ok());
}

TEST(ByteReaderTest, PeekUnreadSkipSeek) {
  Bytes d = {7, 8, 9};
  ByteReader r(d);
  // An Error converts to true when it holds a failure, so EXPECT_TRUE here expects the call to
  // fail.
  EXPECT_TRUE(r.UnreadByte());  // nothing read yet
  uint8_t b;
  ASSERT_TRUE(r.PeekByte(b));
  EXPECT_EQ(b, 7);
  EXPECT_EQ(r.Pos(), 0u);
  EXPECT_EQ(*r.ReadByte(), 7);
  EXPECT_FALSE(r.UnreadByte());
  EXPECT_EQ(*r.ReadByte(), 7);
  EXPECT_TRUE(r.Skip(1));
  EXPECT_EQ(*r.Current(), 9);
  EXPECT_FALSE(r.Skip(5));
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_FALSE(r.PeekByte(b));
  r.Seek(1);
  EXPECT_EQ(r.Rest().size(), 2u);
  // Past the end, Seek clamps to the size: 100 becomes 3.
  r.Seek(100);
  EXPECT_EQ(r.Pos(), 3u);
  EXPECT_EQ(r.Size(), 3u);
}

TEST(ByteWriterTest, Appends) {
  Bytes out = {0xff};
  ByteWriter w(out);
  w.WriteByte(1);
  const uint8_t two[] = {2, 3};
  w.Write(two, 2);
  w.Write(std::string_view("AB"));
  w.Write(ByteSpan(two, 1));
  // Len counts the byte that was there before the writer: 1 + 1 + 2 + 2 + 1 = 7.
  EXPECT_EQ(w.Len(), 7u);
  EXPECT_EQ(HexEncode(out),
            "ff0102034142"
            "02");
  EXPECT_EQ(&w.Buffer(), &out);
}

TEST(HexTest, EncodeDecode) {
  Bytes b;
  EXPECT_TRUE(HexDecode("00ffA0b1", b));
  EXPECT_EQ(b, (Bytes{0x00, 0xff, 0xa0, 0xb1}));
  EXPECT_EQ(HexEncode(b), "00ffa0b1");
  EXPECT_TRUE(HexDecode("", b));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(HexDecode("abc", b));
  EXPECT_FALSE(HexDecode("zz", b));
  EXPECT_FALSE(HexDecode("0g", b));
}

}  // namespace
}  // namespace base
