#include "quic/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/latch.h"
#include "base/task.h"
#include "quic/internal/crypto/aead.h"

namespace quic {
namespace {

// A connection whose writes are held back until Unstall, made to fail (0 bytes, as the socket layer
// reports a failed send) or made to return an error.
class FakeWriter : public PacketWriter {
 public:
  base::Result<size_t> Write(base::ByteSpan d) override {
    entered_.Close();
    release_.Wait();
    std::lock_guard<std::mutex> l(mu_);
    if (errorAfter_ >= 0 && static_cast<int>(sizes_.size()) >= errorAfter_) {
      return base::Error::New("socket gone");
    }
    sizes_.push_back(d.size());
    if (failEvery_ > 0 && sizes_.size() % failEvery_ == 0) {
      ++failed_;
      return size_t{0};
    }
    return d.size();
  }
  uint64_t SendErrStats() const override {
    std::lock_guard<std::mutex> l(mu_);
    return failed_;
  }
  void Unstall() { release_.Close(); }
  void WaitEntered() { entered_.Wait(); }
  void FailEvery(size_t n) { failEvery_ = n; }
  void ErrorAfter(int n) { errorAfter_ = n; }
  std::vector<size_t> Sizes() const {
    std::lock_guard<std::mutex> l(mu_);
    return sizes_;
  }


 private:
  mutable std::mutex mu_;
  base::Latch entered_;
  base::Latch release_;
  std::vector<size_t> sizes_;
  uint64_t failed_ = 0;
  size_t failEvery_ = 0;
  int errorAfter_ = -1;
};

// Counts its seals and adds nothing, so a packet's size stays as packed. With `fail` set it
// refuses to seal.
class CountingSealer : public crypto::Sealer {
 public:
  size_t Overhead() const override { return 0; }
  base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan plaintext,
                                        protocol::PacketNumber, base::ByteSpan) const override {
    seals.fetch_add(1, std::memory_order_relaxed);
    if (fail) return base::Error::New("refused");
    return dst.first(plaintext.size());
  }
  mutable std::atomic<uint64_t> seals{0};
  bool fail = false;
};

// An unsealed packet of n bytes of 0xab.
OutgoingPacket Packet(size_t n, std::shared_ptr<const CountingSealer> sealer) {
  PacketBuffer b = PacketBuffer::Take();
  b.Data().assign(n, 0xab);
  return OutgoingPacket::Unsealed(std::move(b), 0, 1, std::move(sealer));
}

OutgoingPacket Packet(size_t n) {
  static const auto sealer = std::make_shared<const CountingSealer>();
  return Packet(n, sealer);
}

class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { outstanding_ = GetPacketBufferPoolStats().Outstanding(); }
  // Every buffer handed to the queue is back in the pool.
  void ExpectAllBuffersBack() {
    EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), outstanding_);
  }
  void StartWriter() {
    writer_ = base::Spawn("sendq", [this] { runErr_ = q_.Run(); });
  }

  int64_t outstanding_ = 0;
  FakeWriter conn_;
  std::atomic<uint64_t> tx_{0};
  SendQueue q_{conn_, tx_};
  base::Error runErr_;
  base::Task writer_;
};

TEST_F(SendQueueTest, StalledWriterDropsAndCountsEveryPacketBeyondTheQueue) {
  auto sealer = std::make_shared<CountingSealer>();
  StartWriter();
  q_.Send(1, 1, Packet(100, sealer));
  conn_.WaitEntered();  // the writer holds that one inside Write
  for (size_t i = 0; i < kSendQueueCapacity; ++i) q_.Send(1, 1, Packet(100, sealer));
  EXPECT_TRUE(q_.WouldBlock());
  EXPECT_EQ(q_.BlockStats(), 0u);
  for (int i = 0; i < 250; ++i) q_.Send(1, 1, Packet(100, sealer));
  EXPECT_EQ(q_.BlockStats(), 250u);
  // The dropped ones are already back; the queued ones are not yet.
  EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), outstanding_ + 1 + 1000);
  conn_.Unstall();
  q_.Close();
  writer_.Join();
  EXPECT_EQ(conn_.Sizes().size(), 1001u);
  EXPECT_EQ(tx_.load(), 1001u * (100 + 28));
  EXPECT_EQ(sealer->seals.load(), 1001u);  // the dropped ones were never sealed
  EXPECT_FALSE(q_.WouldBlock());
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, CloseDrainsQueuedPacketsBeforeReturning) {
  for (int i = 0; i < 10; ++i) q_.Send(1, 1, Packet(1350));
  conn_.Unstall();
  StartWriter();
  q_.Close();
  EXPECT_EQ(conn_.Sizes().size(), 10u);
  EXPECT_EQ(tx_.load(), 10u * 1378);
  // A packet after the writer stopped is dropped, but it is no full-queue drop.
  q_.Send(1, 1, Packet(10));
  EXPECT_EQ(q_.BlockStats(), 0u);
  writer_.Join();
  EXPECT_TRUE(runErr_.ok());
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, DisabledQueueGivesPacketsBackUnwrittenAndUnsealed) {
  auto sealer = std::make_shared<CountingSealer>();
  for (int i = 0; i < 20; ++i) q_.Send(1, 1, Packet(500, sealer));
  q_.Disable();
  conn_.Unstall();
  StartWriter();
  q_.Close();
  writer_.Join();
  EXPECT_TRUE(conn_.Sizes().empty());
  EXPECT_EQ(tx_.load(), 0u);
  EXPECT_EQ(sealer->seals.load(), 0u);
  ExpectAllBuffersBack();
}

// A packet the writer cannot seal must not reach the wire (its plaintext would), and the rest
// of its batch still goes.
TEST_F(SendQueueTest, PacketThatFailsToSealIsNotWritten) {
  auto refusing = std::make_shared<CountingSealer>();
  refusing->fail = true;
  auto sealer = std::make_shared<CountingSealer>();
  q_.Send(1, 1, Packet(100, sealer));
  q_.Send(1, 1, Packet(200, refusing));
  q_.Send(1, 1, OutgoingPacket::Final(PacketBuffer::Take()));
  q_.Send(1, 1, Packet(300, sealer));
  conn_.Unstall();
  StartWriter();
  q_.Close();
  writer_.Join();
  EXPECT_EQ(conn_.Sizes(), (std::vector<size_t>{100, 0, 300}));
  EXPECT_EQ(refusing->seals.load(), 1u);
  EXPECT_EQ(sealer->seals.load(), 2u);
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, OnlyWrittenDatagramsCountTowardsTxBytes) {
  conn_.FailEvery(2);  // every second datagram fails inside the connection
  conn_.Unstall();
  StartWriter();
  for (int i = 0; i < 6; ++i) q_.Send(1, 1, Packet(1350));
  q_.Close();
  writer_.Join();
  EXPECT_EQ(q_.SendErrStats(), 3u);
  EXPECT_EQ(tx_.load(), 3u * 1378);
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, ConnectionErrorEndsTheWriterAndReturnsEveryBuffer) {
  conn_.ErrorAfter(2);
  for (int i = 0; i < 5; ++i) q_.Send(1, 1, Packet(64));
  conn_.Unstall();
  StartWriter();
  writer_.Join();
  EXPECT_EQ(runErr_.Text(), "socket gone");
  EXPECT_EQ(tx_.load(), 2u * (64 + 28));
  q_.Close();  // the writer has stopped: returns at once
  q_.Send(1, 1, Packet(64));
  EXPECT_EQ(q_.BlockStats(), 0u);
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, WriterSignalsAvailableWithoutWaiting) {
  conn_.Unstall();
  StartWriter();
  for (int i = 0; i < 3; ++i) q_.Send(1, 1, Packet(10));
  q_.Close();
  writer_.Join();
  EXPECT_TRUE(q_.Available().TryRecv().has_value());
  EXPECT_FALSE(q_.Available().TryRecv().has_value());  // room of one: the rest were dropped
}

// A writer that records every batch it is given.
class BatchWriter : public PacketWriter {
 public:
  base::Result<size_t> Write(base::ByteSpan d) override { return d.size(); }
  base::Error WriteDatagrams(std::span<const base::ByteSpan> ds, Tally& tally) override {
    batches_.push_back({});
    for (base::ByteSpan d : ds) batches_.back().push_back(d.size());
    return PacketWriter::WriteDatagrams(ds, tally);
  }
  uint64_t SendErrStats() const override { return 0; }
  std::vector<std::vector<size_t>> batches_;
};

TEST(SendQueueBatchTest, QueuedPacketsLeaveInOrderInBoundedBatches) {
  BatchWriter w;
  std::atomic<uint64_t> tx{0};
  SendQueue q(w, tx);
  const size_t count = 2 * kSendBatch + 5;
  for (size_t i = 0; i < count; ++i) q.Send(1, 1, Packet(1 + i));
  base::Task writer = base::Spawn("sendq", [&] { (void)q.Run(); });
  q.Close();
  writer.Join();
  // Everything was queued before the writer started, so each wake takes a full batch.
  ASSERT_EQ(w.batches_.size(), 3u);
  std::vector<size_t> order;
  for (const auto& b : w.batches_) {
    EXPECT_LE(b.size(), kSendBatch);
    order.insert(order.end(), b.begin(), b.end());
  }
  ASSERT_EQ(order.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(order[i], 1 + i);
  EXPECT_EQ(tx.load(), count * (count + 1) / 2 + count * 28);
}

// Waits (bounded) until the writer has written `n` datagrams.
bool WaitWritten(const FakeWriter& w, size_t n) {
  for (int i = 0; i < 10000 && w.Sizes().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return w.Sizes().size() == n;
}

TEST_F(SendQueueTest, BurstHandsOverEachFullBatchAndTheRestAtItsEnd) {
  conn_.Unstall();
  StartWriter();
  q_.BeginBurst();
  for (size_t i = 0; i + 1 < kSendBurstBatch; ++i) q_.Send(1, 1, Packet(1 + i));
  EXPECT_TRUE(conn_.Sizes().empty());  // still gathered on the sending side
  q_.Send(1, 1, Packet(kSendBurstBatch));
  ASSERT_TRUE(WaitWritten(conn_, kSendBurstBatch));
  q_.Send(1, 1, Packet(kSendBurstBatch + 1));
  q_.Send(1, 1, Packet(kSendBurstBatch + 2));
  q_.EndBurst();
  ASSERT_TRUE(WaitWritten(conn_, kSendBurstBatch + 2));
  q_.Send(1, 1, Packet(kSendBurstBatch + 3));  // outside a burst: at once
  ASSERT_TRUE(WaitWritten(conn_, kSendBurstBatch + 3));
  q_.Close();
  writer_.Join();
  std::vector<size_t> want(kSendBurstBatch + 3);
  for (size_t i = 0; i < want.size(); ++i) want[i] = 1 + i;
  EXPECT_EQ(conn_.Sizes(), want);
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, BurstCountsGatheredPacketsTowardsTheQueuesRoom) {
  q_.BeginBurst();
  for (size_t i = 0; i + 1 < kSendQueueCapacity; ++i) q_.Send(1, 1, Packet(100));
  EXPECT_FALSE(q_.WouldBlock());
  q_.Send(1, 1, Packet(100));
  EXPECT_TRUE(q_.WouldBlock());
  for (int i = 0; i < 7; ++i) q_.Send(1, 1, Packet(100));
  q_.EndBurst();
  EXPECT_EQ(q_.BlockStats(), 7u);  // what did not fit was dropped and counted
  EXPECT_TRUE(q_.WouldBlock());
  conn_.Unstall();
  StartWriter();
  q_.Close();
  writer_.Join();
  EXPECT_EQ(conn_.Sizes().size(), kSendQueueCapacity);
  ExpectAllBuffersBack();
}

TEST_F(SendQueueTest, ManyProducersOneWriter) {
  conn_.Unstall();
  StartWriter();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([this] {
      for (int i = 0; i < 500; ++i) q_.Send(1, 1, Packet(200));
    });
  }
  for (auto& p : producers) p.join();
  q_.Close();
  writer_.Join();
  EXPECT_EQ(conn_.Sizes().size() + q_.BlockStats(), 2000u);
  EXPECT_EQ(tx_.load(), conn_.Sizes().size() * 228);
  ExpectAllBuffersBack();
}

// While the writer is behind, the sending thread seals what it queues; the writer seals only
// the rest, and no packet is sealed twice or sent unsealed. A packet the sending thread cannot
// seal goes nowhere.
TEST_F(SendQueueTest, SenderSealsWhatItQueuesWhileTheWriterIsBehind) {
  auto sealer = std::make_shared<CountingSealer>();
  auto refusing = std::make_shared<CountingSealer>();
  refusing->fail = true;
  StartWriter();
  q_.Send(1, 1, Packet(100, sealer));
  conn_.WaitEntered();  // the writer holds that one inside Write
  for (size_t i = 0; i < kSealOnLoopBacklog; ++i) q_.Send(1, 1, Packet(100, sealer));
  EXPECT_EQ(sealer->seals.load(), 1u) << "below the backlog the writer seals";
  for (int i = 0; i < 50; ++i) q_.Send(1, 1, Packet(100, sealer));
  EXPECT_EQ(sealer->seals.load(), 51u);
  q_.Send(1, 1, Packet(100, refusing));
  EXPECT_EQ(refusing->seals.load(), 1u);
  conn_.Unstall();
  q_.Close();
  writer_.Join();
  EXPECT_EQ(conn_.Sizes().size(), 1 + kSealOnLoopBacklog + 50);
  EXPECT_EQ(sealer->seals.load(), 1 + kSealOnLoopBacklog + 50);
  EXPECT_EQ(refusing->seals.load(), 1u);
  EXPECT_EQ(q_.BlockStats(), 0u);
  ExpectAllBuffersBack();
}


// Which thread wrote each datagram.
class ThreadRecordingWriter : public PacketWriter {
 public:
  base::Result<size_t> Write(base::ByteSpan d) override {
    std::lock_guard<std::mutex> l(mu_);
    writers_.push_back(std::this_thread::get_id());
    sizes_.push_back(d.size());
    return d.size();
  }
  uint64_t SendErrStats() const override { return 0; }
  std::vector<std::thread::id> Writers() const {
    std::lock_guard<std::mutex> l(mu_);
    return writers_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::thread::id> writers_;
  std::vector<size_t> sizes_;
};

TEST(SendQueueIdleWriter, ABurstOfAFewPacketsIsWrittenBySenderWhenTheWriterIsIdle) {
  struct Case {
    size_t packets;
    bool bySender;
  };
  for (const Case c :
       {Case{1, true}, Case{kWriteOnLoopMax, true}, Case{kWriteOnLoopMax + 1, false}}) {
    SCOPED_TRACE(c.packets);
    ThreadRecordingWriter w;
    std::atomic<uint64_t> tx{0};
    SendQueue q(w, tx);
    base::Task writer = base::Spawn("sendq", [&] { (void)q.Run(); });
    // A first packet through the writer: once it signals room, it has nothing in hand.
    q.Send(1, 1, Packet(50));
    EXPECT_TRUE(q.Available().Recv());
    q.BeginBurst();
    for (size_t i = 0; i < c.packets; ++i) q.Send(1, 1, Packet(100));
    q.EndBurst();
    if (c.bySender) {
      // Written before EndBurst returned, on this thread.
      const auto ids = w.Writers();
      EXPECT_EQ(ids.size(), 1 + c.packets);
      for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], std::this_thread::get_id());
      EXPECT_EQ(tx.load(), 50 + 28 + c.packets * (100 + 28));
    }
    q.Close();
    writer.Join();
    ASSERT_EQ(w.Writers().size(), 1 + c.packets);
    if (!c.bySender) {
      for (auto id : w.Writers()) EXPECT_NE(id, std::this_thread::get_id());
    }
  }
}

TEST_F(SendQueueTest, ABurstBehindAPacketTheWriterHoldsWaitsItsTurn) {
  StartWriter();
  q_.Send(1, 1, Packet(10));
  conn_.WaitEntered();  // the writer holds that one inside Write
  q_.BeginBurst();
  q_.Send(1, 1, Packet(20));
  q_.EndBurst();  // must not write past the held packet (nor wait for it)
  conn_.Unstall();
  ASSERT_TRUE(WaitWritten(conn_, 2));
  EXPECT_EQ(conn_.Sizes(), (std::vector<size_t>{10, 20}));
  q_.Close();
  writer_.Join();
  // After Close nothing is written, whoever sends.
  q_.BeginBurst();
  q_.Send(1, 1, Packet(30));
  q_.EndBurst();
  EXPECT_EQ(conn_.Sizes().size(), 2u);
  ExpectAllBuffersBack();
}

}  // namespace
}  // namespace quic
