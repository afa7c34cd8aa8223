#include "quic/received_packet_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/select.h"

namespace quic {
namespace {

ReceivedPacket Numbered(uint64_t n) {
  ReceivedPacket p;
  p.publicHeader.PacketNumber = n;
  p.buffer = PacketBuffer::Take();
  p.buffer.Data().assign(8, static_cast<uint8_t>(n));
  return p;
}

// Random batches in and out against a plain deque, across growth, the wrap of the
// ring and a full queue: same order, same drops, every buffer back at the end.
TEST(ReceivedPacketQueueTest, KeepsOrderAndBoundAgainstAPlainQueue) {
  const int64_t outstanding = GetPacketBufferPoolStats().Outstanding();
  {
    constexpr size_t kCapacity = 37;
    ReceivedPacketQueue q(kCapacity);
    std::deque<uint64_t> model;
    std::mt19937 rng(9);
    uint64_t next = 0;
    for (int step = 0; step < 3000; ++step) {
      if (rng() % 2 == 0) {
        std::vector<ReceivedPacket> batch;
        const size_t n = rng() % 20;
        for (size_t i = 0; i < n; ++i) batch.push_back(Numbered(next++));
        size_t fit = 0;
        while (fit < n && model.size() < kCapacity)
          model.push_back(batch[fit++].publicHeader.PacketNumber);
        ASSERT_EQ(q.TrySendAll(batch), n - fit) << "step " << step;
      } else {
        const size_t n = rng() % 20;
        // Taken one at a time or n under one lock; both the oldest first.
        std::vector<ReceivedPacket> out;
        if (rng() % 2 == 0) {
          for (size_t i = 0; i < n; ++i) {
            auto p = q.TryRecv();
            ASSERT_EQ(p.has_value(), out.size() < model.size()) << "step " << step;
            if (!p) break;
            out.push_back(std::move(*p));
          }
        } else {
          out.resize(n);
          const size_t expected = std::min(n, model.size());
          ASSERT_EQ(q.TryRecvInto(out), expected) << "step " << step;
          out.resize(expected);
        }
        for (const ReceivedPacket& p : out) {
          EXPECT_EQ(p.publicHeader.PacketNumber, model.front());
          EXPECT_EQ(p.buffer.Data(), base::Bytes(8, static_cast<uint8_t>(model.front())));
          model.pop_front();
        }
      }
      ASSERT_EQ(q.Size(), model.size());
      ASSERT_EQ(q.Ready(), !model.empty());
    }
  }
  EXPECT_EQ(GetPacketBufferPoolStats().Outstanding(), outstanding);
}

TEST(ReceivedPacketQueueTest, ABatchWakesAWaitingSelect) {
  ReceivedPacketQueue q(8);
  std::thread reader([&] {
    base::Select sel(base::SystemClock());
    sel.Add(q);
    EXPECT_EQ(sel.Wait(), 0);
    EXPECT_EQ(q.Size(), 3u);
  });
  // Put only once the select is parked, so the batch is what wakes it.
  while (q.Waiters().Size() == 0) std::this_thread::yield();
  std::vector<ReceivedPacket> batch;
  for (uint64_t i = 0; i < 3; ++i) batch.push_back(Numbered(i));
  EXPECT_EQ(q.TrySendAll(batch), 0u);
  reader.join();
}

}  // namespace
}  // namespace quic
