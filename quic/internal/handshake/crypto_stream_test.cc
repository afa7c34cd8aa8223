/*
 * Checks the in-memory pipe from both ends: bytes, end of data, cancellation and a broken
 * connection, where an Error that tests false means success.
 */
#include "quic/internal/handshake/crypto_stream.h"

#include <gtest/gtest.h>

#include <thread>

namespace quic::handshake {
namespace {

TEST(CryptoStreamPipe, BytesCrossInOrderAndEndWithEOF) {
  auto [a, b] = MakeCryptoStreamPipe();
  ASSERT_FALSE(a->Write(base::Bytes{1, 2, 3}));
  ASSERT_FALSE(a->Write(base::Bytes{4}));
  a->CloseWrite();
  uint8_t got[4] = {};
  ASSERT_FALSE(b->ReadFull(got, 4));
  EXPECT_EQ(base::Bytes(got, got + 4), (base::Bytes{1, 2, 3, 4}));
  base::Result<size_t> r = b->Read(got, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsEOF());
}

TEST(CryptoStreamPipe, ShortStreamIsUnexpectedEOF) {
  auto [a, b] = MakeCryptoStreamPipe();
  ASSERT_FALSE(a->Write(base::Bytes{1}));
  a->CloseWrite();
  uint8_t got[2];
  base::Error e = b->ReadFull(got, 2);
  EXPECT_EQ(e.Kind(), base::ErrorKind::kUnexpectedEOF);
}

// Passes whichever thread runs first: a cancel that comes before the Read is remembered by the
// buffer and fails it at once. The join makes it valid to look at seen afterwards.
TEST(CryptoStreamPipe, CancelWakesABlockedReader) {
  auto [a, b] = MakeCryptoStreamPipe();
  base::Error seen;
  std::thread t([&, b = b] {
    uint8_t x;
    seen = b->Read(&x, 1).error();
  });
  b->CancelRead(base::Error::New("gone"));
  t.join();
  EXPECT_EQ(seen.Text(), "gone");
}

// Breaking one end fails both shared buffers, so the other end's write sees the error.
TEST(CryptoStreamPipe, WriteAfterBreakFails) {
  auto [a, b] = MakeCryptoStreamPipe();
  b->Break(base::Error::New("reset"));
  EXPECT_EQ(a->Write(base::Bytes{1}).Text(), "reset");
}

}  // namespace
}  // namespace quic::handshake
