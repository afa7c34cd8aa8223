#include "quic/datagram_batch_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {
namespace {

using base::net::IP;
using base::net::UDPAddr;

// Datagrams already queued come out of one read, in order and with their sender; one longer
// than any packet comes out as nothing, and its buffer serves the next read.
TEST(DatagramBatchReaderTest, QueuedDatagramsInOneReadAndAnOversizedOneDropped) {
  auto rx = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  auto tx = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  ASSERT_TRUE(rx.ok() && tx.ok());
  const UDPAddr to = (*rx)->LocalAddr();
  const size_t sizes[] = {100, protocol::PacketBufferBytes + 1, protocol::PacketBufferBytes, 1};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_FALSE((*tx)->SendTo(base::Bytes(sizes[i], static_cast<uint8_t>(i + 1)), to));
  }
  DatagramBatchReader reader;
  auto n = reader.Read(**rx);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, std::size(sizes)) << "loopback queues them all before the read";
  for (size_t i = 0; i < std::size(sizes); ++i) {
    PacketBuffer b = reader.Take(i);
    EXPECT_EQ(reader.From(i).port, (*tx)->LocalAddr().port);
    if (sizes[i] > protocol::PacketBufferBytes) {
      EXPECT_FALSE(b.Held()) << "datagram " << i;
      continue;
    }
    ASSERT_TRUE(b.Held()) << "datagram " << i;
    EXPECT_EQ(b.Data(), base::Bytes(sizes[i], static_cast<uint8_t>(i + 1)));
  }
  ASSERT_FALSE((*tx)->SendTo(base::Bytes(7, 9), to));
  n = reader.Read(**rx);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  PacketBuffer b = reader.Take(0);
  ASSERT_TRUE(b.Held());
  EXPECT_EQ(b.Data(), base::Bytes(7, 9));
}

// Pool buffers come back holding old packets and are read into without being cleared: what a
// read hands out is the datagram alone, and a plain take is still empty.
TEST(DatagramBatchReaderTest, AReusedBufferShowsOnlyTheNewDatagram) {
  {
    std::vector<PacketBuffer> old;
    for (int i = 0; i < 64; ++i) {
      old.push_back(PacketBuffer::Take());
      old.back().Data().assign(protocol::PacketBufferBytes, 0xee);
    }
  }
  EXPECT_TRUE(PacketBuffer::Take().Data().empty());
  EXPECT_EQ(PacketBuffer::TakeFull().Data().size(), protocol::PacketBufferBytes);
  auto rx = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  auto tx = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  ASSERT_TRUE(rx.ok() && tx.ok());
  const size_t sizes[] = {1, 33, 0, 1200};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_FALSE((*tx)->SendTo(base::Bytes(sizes[i], static_cast<uint8_t>(i + 1)), (*rx)->LocalAddr()));
  }
  DatagramBatchReader reader;
  size_t got = 0;
  while (got < std::size(sizes)) {
    auto n = reader.Read(**rx);
    ASSERT_TRUE(n.ok());
    for (size_t i = 0; i < *n; ++i, ++got) {
      PacketBuffer b = reader.Take(i);
      ASSERT_TRUE(b.Held());
      EXPECT_EQ(b.Data(), base::Bytes(sizes[got], static_cast<uint8_t>(got + 1))) << got;
    }
  }
}

}  // namespace
}  // namespace quic
