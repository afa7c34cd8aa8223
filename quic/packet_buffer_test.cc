#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

#include "base/chan.h"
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

// Takes buffers out of the shared pool until at most `idle` are left there, so a test can
// count on nothing it gives back being freed for want of room.
class HeldBuffers {
 public:
  explicit HeldBuffers(size_t idle) {
    const size_t now = GetPacketBufferPoolStats().idle;
    for (size_t i = idle; i < now; ++i) held_.push_back(TakePacketBuffer());
    GetPacketBufferPoolStats();  // what this thread cached while taking goes back
  }
  ~HeldBuffers() {
    for (auto& b : held_) PutPacketBuffer(std::move(b));
  }

 private:
  std::vector<base::Bytes> held_;
};

// Buffers that cross threads the way received and sent packets do: takers hand them over a
// queue to threads that give them back, while every thread also takes and gives back its own.
// When all have ended no buffer is missing, no thread's cache grew past its bound, and
// everything made is idle again: the ended threads' caches came back to the shared pool.
TEST(PacketBufferTest, ThreadsTakingAndGivingBackLoseNothing) {
  constexpr int kPairs = 4;
  constexpr int kRounds = 3000;
  constexpr size_t kQueue = 64;
  constexpr int kOwnMax = 40;
  HeldBuffers room(kPacketBufferPoolMaxIdle / 2);
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  {
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<base::Chan<base::Bytes>>> queues;
    for (int i = 0; i < kPairs; ++i) {
      queues.push_back(std::make_unique<base::Chan<base::Bytes>>(kQueue));
      base::Chan<base::Bytes>* q = queues.back().get();
      threads.emplace_back([q] {
        for (int r = 0; r < kRounds; ++r) {
          base::Bytes b = TakeFullPacketBuffer();
          b[r % b.size()] = static_cast<uint8_t>(r);
          if (!q->Send(std::move(b))) ADD_FAILURE() << "queue closed early";
          std::vector<base::Bytes> own;
          for (int k = 0; k < r % kOwnMax; ++k) own.push_back(TakePacketBuffer());
          for (auto& o : own) PutPacketBuffer(std::move(o));
        }
        q->Close();
      });
      threads.emplace_back([q] {
        while (auto b = q->Recv()) {
          EXPECT_EQ(b->capacity(), protocol::PacketBufferBytes);
          PutPacketBuffer(std::move(*b));
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  uint64_t taken = 0;
  for (int r = 0; r < kRounds; ++r) taken += 1 + r % kOwnMax;
  const PacketBufferPoolStats after = GetPacketBufferPoolStats();
  EXPECT_EQ(after.taken - before.taken, kPairs * taken);
  EXPECT_EQ(after.Outstanding(), before.Outstanding());
  // In flight at most: a full queue, one buffer each side of it, a taker's own; and what the
  // eight threads' caches hold.
  EXPECT_LE(after.made - before.made,
            kPairs * (kQueue + 2 + kOwnMax) + 2 * kPairs * (kPacketBufferThreadCacheMax - 1));
  EXPECT_EQ(after.idle, before.idle + (after.made - before.made));
}

// A thread's cache counts as idle while it lives and is reused by others once it has ended.
TEST(PacketBufferTest, AnEndedThreadsCacheGoesBackToTheSharedPool) {
  constexpr size_t kCached = kPacketBufferThreadCacheMax - 1;  // all stay in the thread's cache
  HeldBuffers room(kPacketBufferPoolMaxIdle - kCached);
  const PacketBufferPoolStats before = GetPacketBufferPoolStats();
  PacketBufferPoolStats whileAlive;
  {
    base::Chan<int> cached(1), end(1);
    std::thread t([&] {
      std::vector<base::Bytes> held;
      for (size_t i = 0; i < kCached; ++i) held.push_back(TakePacketBuffer());
      for (auto& b : held) PutPacketBuffer(std::move(b));
      cached.Send(1);
      end.Recv();
    });
    cached.Recv();
    whileAlive = GetPacketBufferPoolStats();
    end.Send(1);
    t.join();
  }
  EXPECT_EQ(whileAlive.idle, before.idle + (whileAlive.made - before.made));
  EXPECT_EQ(GetPacketBufferPoolStats().idle, whileAlive.idle);
  std::vector<base::Bytes> again;
  for (size_t i = 0; i < whileAlive.idle; ++i) again.push_back(TakePacketBuffer());
  EXPECT_EQ(GetPacketBufferPoolStats().made, whileAlive.made);
  for (auto& b : again) PutPacketBuffer(std::move(b));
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
