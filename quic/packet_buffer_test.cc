#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "quic/byte_pools.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {
namespace {

TEST(PacketBufferTest, TakenBuffersAreEmptyWithPacketCapacity) {
  PacketBuffer b = PacketBuffer::Take();
  EXPECT_TRUE(b.Held());
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Data().capacity(), protocol::PacketBufferBytes);
  EXPECT_EQ(b.RefCount(), 1);
  b.Data().assign(100, 7);
  b.Release();
  EXPECT_FALSE(b.Held());
  // What comes back is empty again, whoever filled it last.
  base::Bytes again = TakePacketBuffer();
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.capacity(), protocol::PacketBufferBytes);
  PutPacketBuffer(std::move(again));
}

TEST(PacketBufferTest, EveryWayOfDroppingAHandleGivesTheBufferBack) {
  const int64_t before = GetPacketBufferPoolStats().Outstanding();
  {
    PacketBuffer a = PacketBuffer::Take();       // goes out of scope
    PacketBuffer b = PacketBuffer::Take();
    PacketBuffer c = std::move(b);                // moved-from holds nothing
    EXPECT_FALSE(b.Held());
    c = PacketBuffer::Take();                     // overwritten: the old one goes back
    std::vector<PacketBuffer> queue;
    for (int i = 0; i < 10; ++i) queue.push_back(PacketBuffer::Take());
    EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), before + 12);
  }
  EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), before);
}

TEST(PacketBufferTest, SteadyStateReusesBuffers) {
  for (int i = 0; i < 8; ++i) PacketBuffer::Take();
  const uint64_t made = GetPacketBufferPoolStats().made;
  for (int i = 0; i < 1000; ++i) {
    PacketBuffer b = PacketBuffer::Take();
    b.Data().resize(1350);
  }
  EXPECT_EQ(GetPacketBufferPoolStats().made, made);
}

TEST(PacketBufferTest, IdleBuffersAreBounded) {
  std::vector<base::Bytes> many;
  for (size_t i = 0; i < kPacketBufferPoolMaxIdle + 100; ++i) many.push_back(TakePacketBuffer());
  for (auto& b : many) PutPacketBuffer(std::move(b));
  EXPECT_EQ(GetPacketBufferPoolStats().idle, kPacketBufferPoolMaxIdle);
}

TEST(PacketBufferTest, CountRules) {
  PacketBuffer b = PacketBuffer::Take();
  b.Split();
  EXPECT_EQ(b.RefCount(), 2);
  b.Decrement();
  b.MaybeRelease();  // count 1: kept
  EXPECT_TRUE(b.Held());
  b.Decrement();
  b.MaybeRelease();
  EXPECT_FALSE(b.Held());
}

// The process logger writes to standard output; death tests read standard error.
void LogToStderr() { dup2(2, 1); }

TEST(PacketBufferDeathTest, InvariantBreaksStopTheProcess) {
  EXPECT_DEATH(
      {
        LogToStderr();
        PutPacketBuffer(base::Bytes(10));
      },
      "putPacketBuffer called with packet of wrong size!");
  EXPECT_DEATH(
      {
        LogToStderr();
        PacketBuffer b = PacketBuffer::Take();
        b.Decrement();
        b.Decrement();
      },
      "negative packetBuffer refCount");
  EXPECT_DEATH(
      {
        LogToStderr();
        PacketBuffer b = PacketBuffer::Take();
        b.Split();
        b.Release();
      },
      "packetBuffer refCount not zero");
  EXPECT_DEATH(
      {
        LogToStderr();
        PacketBuffer b = PacketBuffer::Take();
        b.Decrement();
        b.Release();
      },
      "negative packetBuffer refCount");
}

TEST(BytePoolsTest, AllocPicksTheFirstClassAtLeastN) {
  struct Case {
    int32_t n;
    size_t len;
  };
  for (const Case& c : {Case{1, 2048}, Case{2048, 2048}, Case{2049, 4096}, Case{40000, 65536},
                        Case{65536, 65536}, Case{65537, 65537}}) {
    base::Bytes b = AllocBuffer(c.n);
    EXPECT_EQ(b.size(), c.len) << c.n;
    EXPECT_GE(b.capacity(), c.len) << c.n;
    FreeBuffer(std::move(b));
  }
}

TEST(BytePoolsTest, FreeFilesByCapacity) {
  base::SizeClassPool& p = BytePools();
  const size_t idle4096 = p.Idle(1), idle2048 = p.Idle(0);
  base::Bytes b;
  b.reserve(5000);
  FreeBuffer(std::move(b));
  EXPECT_EQ(p.Idle(1), idle4096 + 1);
  base::Bytes small;
  small.reserve(1000);
  FreeBuffer(std::move(small));
  EXPECT_EQ(p.Idle(0), idle2048);
  // The filed buffer comes back at its full capacity.
  base::Bytes again = AllocBuffer(3000);
  EXPECT_GE(again.size(), 4096u);
}

}  // namespace
}  // namespace quic
