#include "quic/internal/wire/frame_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quic::wire {
namespace {

TEST(FramePoolTest, NewFrameHasAFullPacketBuffer) {
  auto f = GetStreamFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fromPool);
  EXPECT_TRUE(f->Data.empty());
  EXPECT_EQ(f->Data.capacity(), protocol::PacketBufferBytes);
}

TEST(FramePoolTest, TakenFramesStartWithEveryFieldReset) {
  auto f = GetStreamFrame();
  f->StreamID = 9;
  f->FinBit = true;
  f->DataLenPresent = true;
  f->Offset = 12345;
  f->Data.assign(100, 0x61);
  StreamFrame* raw = f.get();
  PutBack(f);
  EXPECT_FALSE(f);
  // The pool is process-wide, so drain until the frame comes back (it is the most recent).
  auto g = GetStreamFrame();
  EXPECT_EQ(g.get(), raw);
  EXPECT_EQ(g->StreamID, 0u);
  EXPECT_FALSE(g->FinBit);
  EXPECT_FALSE(g->DataLenPresent);
  EXPECT_EQ(g->Offset, 0u);
  EXPECT_TRUE(g->Data.empty());
  EXPECT_EQ(g->Data.capacity(), protocol::PacketBufferBytes);
  EXPECT_TRUE(g->fromPool);
}

TEST(FramePoolTest, PutBackIgnoresForeignAndGrownFrames) {
  auto parsed = std::make_unique<StreamFrame>();
  const size_t idle = FramePoolIdle();
  PutBack(parsed);
  EXPECT_TRUE(parsed);  // untouched, still the caller's
  EXPECT_EQ(FramePoolIdle(), idle);

  auto grown = GetStreamFrame();
  grown->Data.resize(protocol::PacketBufferBytes + 1);
  PutBack(grown);
  EXPECT_TRUE(grown);
  EXPECT_EQ(FramePoolIdle(), idle);

  std::unique_ptr<StreamFrame> none;
  PutBack(none);
  EXPECT_EQ(FramePoolIdle(), idle);
}

TEST(FramePoolTest, ParsingIntoAPooledFrameKeepsItsBuffer) {
  auto f = GetStreamFrame();
  const uint8_t* buf = f->Data.data();
  base::Bytes wire = {0xa0, 0x05, 0x00, 0x03, 'a', 'b', 'c'};
  base::ByteReader r(wire);
  ASSERT_FALSE(ParseStreamFrameInto(r, 39, *f));
  EXPECT_EQ(f->Data.data(), buf);
  EXPECT_TRUE(f->fromPool);
  EXPECT_EQ(f->Data.size(), 3u);
  EXPECT_EQ(f->StreamID, 5u);
}

TEST(FramePoolTest, UsableFromManyTasks) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        auto f = GetStreamFrame();
        f->Data.push_back(static_cast<uint8_t>(i));
        f->Offset = static_cast<protocol::ByteCount>(i);
        EXPECT_EQ(f->Data.size(), 1u);
        PutBack(f);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quic::wire
