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

// Received data leaves in the frame's own buffer; the buffer comes back once read and the
// frame is whole again, whichever of the two returns first.
TEST(FramePoolTest, FrameAndItsMovedBufferJoinAgain) {
  for (bool bufferFirst : {false, true}) {
    SCOPED_TRACE(bufferFirst ? "buffer first" : "frame first");
    auto f = GetStreamFrame();
    f->Data.assign(10, 0x61);
    StreamFrame* raw = f.get();
    const uint8_t* buf = f->Data.data();
    base::Bytes data = std::move(f->Data);
    const size_t idle = FramePoolIdle();
    if (bufferFirst) {
      PutBackData(std::move(data));
      PutBack(f);
    } else {
      PutBack(f);
      EXPECT_EQ(FramePoolIdle(), idle);  // bare until its buffer is back
      PutBackData(std::move(data));
    }
    EXPECT_FALSE(f);
    EXPECT_EQ(FramePoolIdle(), idle + 1);
    auto g = GetStreamFrame();
    EXPECT_EQ(g.get(), raw);
    EXPECT_EQ(g->Data.data(), buf);
    EXPECT_TRUE(g->Data.empty());
    EXPECT_EQ(g->Data.capacity(), protocol::PacketBufferBytes);
  }
  // Buffers of another capacity are not kept.
  base::Bytes small(5);
  PutBackData(std::move(small));
  auto h = GetStreamFrame();
  EXPECT_EQ(h->Data.capacity(), protocol::PacketBufferBytes);
}

TEST(FramePoolTest, SharedFrameGoesBackWithItsLastHolder) {
  std::shared_ptr<StreamFrame> f = GetSharedStreamFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fromPool);
  f->Offset = 77;
  StreamFrame* raw = f.get();
  std::shared_ptr<StreamFrame> copy = f;
  const size_t idle = FramePoolIdle();
  f.reset();
  EXPECT_EQ(FramePoolIdle(), idle);
  copy.reset();
  EXPECT_EQ(FramePoolIdle(), idle + 1);
  std::shared_ptr<StreamFrame> again = GetSharedStreamFrame();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Offset, 0u);
}

// Frames made on one task and let go on another, as sent frames are when the loop and an
// application task share them, with each task's control-block cache crossing over.
TEST(FramePoolTest, SharedFramesCrossTasks) {
  constexpr int kFrames = 400;
  std::vector<std::shared_ptr<StreamFrame>> made(kFrames);
  std::thread maker([&] {
    for (int i = 0; i < kFrames; ++i) {
      made[i] = GetSharedStreamFrame();
      made[i]->Offset = static_cast<protocol::ByteCount>(i);
      made[i]->Data.assign(static_cast<size_t>(i % 50), static_cast<uint8_t>(i));
    }
  });
  maker.join();
  std::thread taker([&] {
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(made[i]->Offset, static_cast<protocol::ByteCount>(i));
      EXPECT_EQ(made[i]->Data.size(), static_cast<size_t>(i % 50));
      made[i].reset();
    }
    // Blocks freed here are reused here.
    for (int i = 0; i < kFrames; ++i) made[i] = GetSharedStreamFrame();
    for (auto& f : made) f.reset();
  });
  taker.join();
}

}  // namespace
}  // namespace quic::wire
