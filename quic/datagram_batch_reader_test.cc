#include "quic/datagram_batch_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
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

// A reader that holds its reads at a steady pace still hands over every datagram, in order, and
// one that comes after a quiet spell. How many each read gathers depends on the machine's
// timing, so it is printed, not checked.
TEST(DatagramBatchReaderTest, AHoldingReaderLosesNothingAtAPace) {
  auto rx = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  auto tx = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, base::SystemClock());
  ASSERT_TRUE(rx.ok() && tx.ok());
  constexpr uint32_t kPaced = 400;
  const UDPAddr to = (*rx)->LocalAddr();
  std::thread sender([&] {
    for (uint32_t i = 0; i <= kPaced; ++i) {
      // The last one after a pause longer than any hold.
      std::this_thread::sleep_for(std::chrono::microseconds(i == kPaced ? 20000 : 200));
      base::Bytes b(200, 0);
      std::memcpy(b.data(), &i, sizeof i);
      (void)(*tx)->SendTo(b, to);
    }
  });
  // A lost datagram fails the read instead of hanging the test.
  (*rx)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(20));
  DatagramBatchReader reader(true);
  uint32_t next = 0;
  size_t reads = 0;
  while (next <= kPaced) {
    auto n = reader.Read(**rx);
    ASSERT_TRUE(n.ok()) << "datagram " << next << ": " << n.error().Text();
    ++reads;
    for (size_t i = 0; i < *n; ++i, ++next) {
      PacketBuffer b = reader.Take(i);
      ASSERT_TRUE(b.Held());
      uint32_t seq = 0;
      std::memcpy(&seq, b.Data().data(), sizeof seq);
      ASSERT_EQ(seq, next);
    }
  }
  sender.join();
  std::printf("%u datagrams in %zu reads\n", kPaced + 1, reads);
}

}  // namespace
}  // namespace quic
