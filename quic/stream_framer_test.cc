/*
 * Checks how the framer fills packets of limited size with new stream data, retransmissions and
 * control frames. Real streams are wired to a framer through a fake stream map, fake flow control
 * and a session that connects the two sides. A write makes the stream report to the session, which
 * marks it active in the framer; a later pop looks the stream up in the map, takes its data and
 * reports the bytes to flow control. Most tests do both on one thread, so each write there must be
 * small enough to return without waiting for a pop. The last two tests use writer threads, because
 * their larger writes block until the framer has taken enough.
 */
#include "quic/stream_framer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "quic/fake_flow_control_manager.h"
#include "quic/internal/wire/frame_pool.h"
#include "quic/stream.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::StreamID;
using Frames = StreamFramer::StreamFrameList;

// Holds plain pointers and owns nothing, so a stream must outlive its entry or be removed first.
// The lock is handed to the caller, which can keep a stream found in the map from being taken out
// while it is in use.
class FakeStreams : public FramerStreams {
 public:
  void lock() override { mu_.lock(); }
  void unlock() override { mu_.unlock(); }
  // The caller must already hold the lock. Taking it here would lock a non-recursive mutex twice
  // on the same thread. An unknown ID gives null, which is how the framer learns that a stream is
  // gone.
  SendStream* GetStreamLocked(StreamID id) override {
    auto it = m_.find(id);
    return it == m_.end() ? nullptr : it->second;
  }
  // Takes the lock itself, so it must not be called between lock() and unlock(). Adding an ID that
  // is already present replaces the pointer.
  void Add(SendStream* s) {
    std::lock_guard l(mu_);
    m_[s->StreamID()] = s;
  }
  void Remove(StreamID id) {
    std::lock_guard l(mu_);
    m_.erase(id);
  }

 private:
  std::mutex mu_;
  std::map<StreamID, SendStream*> m_;
};

// The session as the streams and the framer see it: a stream's "has data" marks it active.
class FramerTestSession : public StreamSession, public FramerSession {
 public:
  protocol::ConnectionID ConnectionID() const override { return 0xabc; }
  size_t PathCount() const override { return 2; }
  bool HasPath(protocol::PathID) const override { return true; }
  // Uses the framer pointer without a check, so the pointer must be set before any stream is
  // written to or closed.
  void OnHasStreamData(StreamID id) override { framer->AddActiveStream(id); }
  void OnData() override {}
  void OnReset(StreamID, ByteCount) override {}
  std::vector<PathRTTFact> PathRTTFacts() const override { return facts; }
  bool RedundantRunMode() const override { return redundant; }

  StreamFramer* framer = nullptr;
  std::vector<PathRTTFact> facts;
  bool redundant = false;
};

// Steps by 13 modulo 256, so seed 1 gives 1, 14, 27 and so on. As 13 is odd, the pattern repeats
// only after 256 bytes, and data shifted by a smaller amount does not match.
std::vector<uint8_t> FramerBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Adds header and data bytes, the sum that a packet's limit applies to. At offset 0 the header
// takes 4 bytes, so 996 data bytes count as 1000. The version must be the one the framer was built
// with, or the header sizes could differ.
ByteCount OnWire(const Frames& fs) {
  ByteCount n = 0;
  for (const auto& f : fs) n += *f->MinLength(protocol::Version39) + f->DataLen();
  return n;
}

class StreamFramerTest : public ::testing::Test {
 protected:
  // The framer needs the session when it is built and the session needs the framer to pass on
  // activity. The circle is closed here, once both members exist.
  StreamFramerTest() { sess_.framer = &framer_; }
  StreamImpl& Open(StreamID id) {
    streams_.push_back(std::make_unique<StreamImpl>(sess_, id, fc_, clock_));
    map_.Add(streams_.back().get());
    return *streams_.back();
  }
  // Pops for path 1. The packet number rises on every call, even when nothing comes out, so no two
  // calls of this helper share one.
  Frames Pop(ByteCount max) { return framer_.PopStreamFrames(1, 0, ++pn_, max); }
  // Builds a frame without touching the stream map, so a test can queue one for a stream that was
  // never opened. The data pattern restarts at the frame's first byte, whatever its offset in the
  // stream.
  StreamFramer::StreamFramePtr Retrans(StreamID id, ByteCount off, size_t n, bool fin = false) {
    auto f = std::make_shared<wire::StreamFrame>();
    f->StreamID = id;
    f->Offset = off;
    f->Data = FramerBytes(n, 1);
    f->FinBit = fin;
    return f;
  }

  // The declaration order matters. The framer and the streams keep using the members above them,
  // so those are built first, and the streams, declared after them, are destroyed before them.
  base::ManualClock clock_;
  FakeFlowControlManager fc_;
  FakeStreams map_;
  FramerTestSession sess_;
  StreamFramer framer_{map_, fc_, sess_, protocol::Version39};
  std::vector<std::unique_ptr<StreamImpl>> streams_;
  protocol::PacketNumber pn_ = 0;
};

TEST_F(StreamFramerTest, RetransmissionIsSplitToFillTheRoom) {
  framer_.AddFrameForRetransmission(Retrans(5, 0, 1500, true));
  Frames fs = Pop(1000);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(OnWire(fs), 1000u);
  EXPECT_EQ(fs[0]->Offset, 0u);
  EXPECT_FALSE(fs[0]->FinBit);
  EXPECT_TRUE(fs[0]->DataLenPresent);
  // Counts data bytes without the header: 996 for the 1000 bytes on the wire.
  EXPECT_EQ(fc_.Get(5).retrans, fs[0]->DataLen());
  // The rest waits at the head of the queue, its offset and data moved on, with the FIN.
  Frames rest = Pop(1350);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->Offset, fs[0]->DataLen());
  EXPECT_EQ(rest[0]->DataLen(), 1500 - fs[0]->DataLen());
  // The first frame took bytes 0 to 995, so the rest must begin with the byte at index 996, which
  // is (1 + 996 * 13) mod 256 = 149. A rest with a new offset but the old data would begin with 1.
  EXPECT_EQ(rest[0]->Data.front(), FramerBytes(1500, 1)[fs[0]->DataLen()]);
  EXPECT_TRUE(rest[0]->FinBit);
  EXPECT_FALSE(framer_.HasFramesForRetransmission());
}

TEST_F(StreamFramerTest, SmallRoomLeftAfterARetransmissionIsNotUsed) {
  StreamImpl& s = Open(5);
  ASSERT_EQ(s.Write(FramerBytes(500, 2)).n, 500u);
  framer_.AddFrameForRetransmission(Retrans(7, 0, 896));  // 4 + 896 = 900 of 1000
  // The first frame leaves 100 bytes. This one could be split, but it is not cut to fit so small a
  // room; it waits for the next packet, and stream 5 does not get the room either.
  framer_.AddFrameForRetransmission(Retrans(7, 896, 300));
  Frames fs = Pop(1000);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0]->DataLen(), 896u);
  EXPECT_TRUE(framer_.HasFramesForRetransmission());
  Frames g = Pop(1350);  // the waiting one first, then new data
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]->StreamID, 7u);
  EXPECT_EQ(g[1]->StreamID, 5u);
  // Exactly 128 bytes left after retransmissions: no new data is considered.
  ASSERT_EQ(s.Write(FramerBytes(500, 2)).n, 500u);
  // 1168 data bytes and a 4-byte header take 1172 of 1300, which leaves exactly 128.
  framer_.AddFrameForRetransmission(Retrans(9, 0, 1300 - 128 - 4));
  Frames h = Pop(1300);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]->StreamID, 9u);
  Frames k = Pop(1300);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0]->StreamID, 5u);
}

TEST_F(StreamFramerTest, StreamsTakeTurns) {
  StreamImpl& a = Open(5);
  StreamImpl& b = Open(7);
  // 1452 bytes is the most a write can leave waiting and still return, so both writes finish
  // before anything is popped. Each stream's first frame then carries 996 bytes and leaves 456.
  ASSERT_EQ(a.Write(FramerBytes(1452, 3)).n, 1452u);
  ASSERT_EQ(b.Write(FramerBytes(1452, 4)).n, 1452u);
  std::vector<StreamID> order;
  for (int i = 0; i < 2; ++i) {
    Frames fs = Pop(1000);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(OnWire(fs), 1000u);
    order.push_back(fs[0]->StreamID);
  }
  Frames third = Pop(1000);  // 456 left on each: they share the packet, 5 first again
  ASSERT_EQ(third.size(), 2u);
  order.push_back(third[0]->StreamID);
  order.push_back(third[1]->StreamID);
  EXPECT_EQ(order, (std::vector<StreamID>{5, 7, 5, 7}));
  EXPECT_EQ(framer_.ActiveCounts(), (std::pair<size_t, size_t>{2, 2}));
  EXPECT_EQ(third[0]->DataLen(), 456u);
  // Streams with nothing left leave the queue at their next visit.
  EXPECT_TRUE(Pop(1000).empty());
  EXPECT_TRUE(framer_.ActiveQueue().empty());
}

TEST_F(StreamFramerTest, AShortStreamSharesThePacket) {
  StreamImpl& a = Open(5);
  StreamImpl& b = Open(7);
  ASSERT_EQ(a.Write(FramerBytes(300, 3)).n, 300u);
  ASSERT_EQ(b.Write(FramerBytes(1452, 4)).n, 1452u);
  Frames fs = Pop(1000);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0]->StreamID, 5u);
  EXPECT_EQ(fs[0]->DataLen(), 300u);
  EXPECT_EQ(fs[1]->StreamID, 7u);
  // Stream 5 takes 304 bytes with its header, and stream 7's data is cut to fill the other 696
  // exactly.
  EXPECT_EQ(OnWire(fs), 1000u);
  EXPECT_EQ(fc_.Get(7).sent, fs[1]->DataLen());
}

TEST_F(StreamFramerTest, StreamThreeGoesFirst) {
  StreamImpl& five = Open(5);
  StreamImpl& three = Open(3);
  ASSERT_EQ(five.Write(FramerBytes(100, 1)).n, 100u);
  // Written second on purpose: in plain round-robin order stream 5 would come out first.
  ASSERT_EQ(three.Write(FramerBytes(100, 2)).n, 100u);
  Frames fs = Pop(1350);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0]->StreamID, 3u);
  EXPECT_EQ(fs[1]->StreamID, 5u);
  // Stream 3 left the round-robin queue but is still served by the priority step.
  EXPECT_EQ(framer_.ActiveQueue(), (std::vector<StreamID>{5}));
  ASSERT_EQ(three.Write(FramerBytes(10, 2)).n, 10u);
  fs = Pop(1350);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0]->StreamID, 3u);
}

TEST_F(StreamFramerTest, FlowControlBlocking) {
  StreamImpl& a = Open(5);
  ASSERT_EQ(a.Write(FramerBytes(1000, 1)).n, 1000u);
  fc_.SetSendWindow(5, 0);
  EXPECT_TRUE(Pop(1350).empty());
  // A blocked stream keeps its place in the queue, so it is served once the window opens without
  // another write.
  EXPECT_EQ(framer_.ActiveQueue(), (std::vector<StreamID>{5}));
  EXPECT_EQ(a.GetCounters().noSndWindow, 1u);
  EXPECT_FALSE(framer_.PopBlockedFrame().has_value());
  // A window smaller than the data: the frame uses it all and a stream BLOCKED follows.
  fc_.SetSendWindow(5, 300);
  Frames fs = Pop(1350);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0]->DataLen(), 300u);
  auto blocked = framer_.PopBlockedFrame();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->StreamID, 5u);
  // With the connection window at or below 1350 every frame queues a connection BLOCKED.
  StreamImpl& b = Open(7);
  ASSERT_EQ(b.Write(FramerBytes(200, 1)).n, 200u);
  // Stream 5 still has 700 bytes waiting. Its wide window keeps a second stream BLOCKED out, so
  // the two frames below queue only connection ones, which carry stream ID 0.
  fc_.SetSendWindow(5, 10000);
  fc_.SetConnectionWindow(1350);
  fs = Pop(1350);
  ASSERT_EQ(fs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto c = framer_.PopBlockedFrame();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->StreamID, 0u);
  }
  EXPECT_FALSE(framer_.PopBlockedFrame().has_value());
}

TEST_F(StreamFramerTest, CloseWithoutDataSendsAnEmptyFin) {
  StreamImpl& a = Open(5);
  ASSERT_EQ(a.Write(FramerBytes(50, 1)).n, 50u);
  ASSERT_EQ(Pop(1350).size(), 1u);
  a.Close();
  Frames fs = Pop(1350);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_TRUE(fs[0]->FinBit);
  EXPECT_EQ(fs[0]->DataLen(), 0u);
  // The empty frame sits at the stream's final length, which tells the receiver where the data
  // ends.
  EXPECT_EQ(fs[0]->Offset, 50u);
  EXPECT_TRUE(Pop(1350).empty());
}

TEST_F(StreamFramerTest, CoalescedBuffersGoBackToTheFramePool) {
  StreamImpl& a = Open(5);
  auto round = [&] {
    ASSERT_EQ(a.Write(FramerBytes(1000, 1)).n, 1000u);
    Frames fs = Pop(1350);
    ASSERT_EQ(fs.size(), 1u);
    ASSERT_EQ(fs[0]->DataLen(), 1000u);
  };
  for (int i = 0; i < 3; ++i) round();
  // Counted after a few rounds so that the pool has settled. Each round drops its frames when it
  // returns, so buffers piling up or running short would shift the count over the next 100 rounds.
  const size_t idle = wire::FramePoolIdle();
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(wire::FramePoolIdle(), idle);
}

TEST_F(StreamFramerTest, GoneStreamsLeaveTheQueue) {
  StreamImpl& a = Open(5);
  ASSERT_EQ(a.Write(FramerBytes(50, 1)).n, 50u);
  // The framer still has ID 5 queued at this point. The next pop gets null from the map and must
  // drop the ID, not keep retrying it.
  map_.Remove(5);
  EXPECT_TRUE(Pop(1350).empty());
  EXPECT_TRUE(framer_.ActiveQueue().empty());
}

TEST_F(StreamFramerTest, CryptoStream) {
  StreamImpl& crypto = Open(1);
  EXPECT_FALSE(framer_.HasCryptoStreamFrame(1));
  EXPECT_EQ(framer_.PopCryptoStreamFrame(1, 1, 1000), nullptr);
  ASSERT_EQ(crypto.Write(FramerBytes(700, 9)).n, 700u);
  EXPECT_TRUE(framer_.HasCryptoStreamFrame(1));
  EXPECT_TRUE(Pop(1350).empty());  // never served by the walk
  auto f = framer_.PopCryptoStreamFrame(1, 2, 500);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->StreamID, 1u);
  EXPECT_TRUE(f->DataLenPresent);
  EXPECT_EQ(*f->MinLength(protocol::Version39) + f->DataLen(), 500u);
  f = framer_.PopCryptoStreamFrame(1, 3, 1000);
  ASSERT_NE(f, nullptr);
  // The first frame held 496 bytes after its 4-byte header, so the remaining 204 start there.
  EXPECT_EQ(f->Offset, 500u - 4);
  // Crypto stream bytes are framed without being counted against the flow control window.
  EXPECT_EQ(fc_.Get(1).sent, 0u);
  EXPECT_FALSE(framer_.HasCryptoStreamFrame(1));
}

TEST_F(StreamFramerTest, PathsFrame) {
  sess_.facts = {{1, 100, base::Duration::Milliseconds(25)},
                 {3, 60, base::Duration::Milliseconds(40)},
                 {5, -2, base::Duration::Milliseconds(10)}};
  framer_.AddPathsFrameForTransmission(3);
  // Set after the frame was queued, so the refusal below shows that the mode is looked at when
  // popping. The refused frame stays pending, and path 5 can still take it.
  sess_.redundant = true;
  EXPECT_FALSE(framer_.PopPathsFrame(3).has_value());
  auto f = framer_.PopPathsFrame(5);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->MaxNumPaths, 255);
  EXPECT_EQ(f->NumPaths, 3);
  EXPECT_EQ(f->PathIDs, (std::vector<protocol::PathID>{1, 3, 5}));
  // Path 1 keeps its measured 25 ms. Path 3, the one named when the frame was added, and path 5,
  // whose fact holds -2, are reported with very long times in place of 40 and 10 ms.
  EXPECT_EQ(f->RemoteRTTs, (std::vector<base::Duration>{base::Duration::Milliseconds(25),
                                                        base::Duration::Seconds(3600),
                                                        base::Duration::Seconds(1800)}));
  EXPECT_FALSE(framer_.PopPathsFrame(5).has_value());
  // Outside Redundant mode the lost path may take it; a newer frame replaces a pending one.
  sess_.redundant = false;
  framer_.AddPathsFrameForTransmission(3);
  // With one fact fewer the second frame lists two paths, so a count of 3 below would mean the
  // older frame was still pending.
  sess_.facts.pop_back();
  framer_.AddPathsFrameForTransmission(3);
  f = framer_.PopPathsFrame(3);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->NumPaths, 2);
}

TEST_F(StreamFramerTest, ControlQueuesAreFifo) {
  wire::ClosePathFrame c1, c2;
  c1.PathID = 1;
  c2.PathID = 2;
  framer_.AddClosePathFrameForTransmission(c1);
  framer_.AddClosePathFrameForTransmission(c2);
  EXPECT_EQ(framer_.PopClosePathFrame()->PathID, 1);
  EXPECT_EQ(framer_.PopClosePathFrame()->PathID, 2);
  EXPECT_FALSE(framer_.PopClosePathFrame().has_value());
  StreamFramer::Address addr;
  addr.port = 443;
  framer_.AddAddressForTransmission(4, addr);
  auto a = framer_.PopAddAddressFrame();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->IPVersion, 4);
  EXPECT_EQ(a->Addr.port, 443);
  EXPECT_FALSE(framer_.PopAddAddressFrame().has_value());
  wire::BlockedFrame b;
  b.StreamID = 9;
  framer_.PushBlockFrame(b);
  EXPECT_EQ(framer_.PopBlockedFrame()->StreamID, 9u);
}

// Writers on their own threads, the event loop packing packets of random sizes: no packet
// overflows, and each stream's frames put together give exactly what was written, then a FIN.
TEST_F(StreamFramerTest, WritersAndPackerAcrossThreads) {
  // All streams are opened before the writers start, because the threads index the fixture's
  // stream list without a lock. The lengths differ (125000, 127000 and 129000 bytes), as do the
  // seeds, so data credited to the wrong stream is noticed.
  const StreamID ids[] = {5, 7, 9};
  std::vector<std::vector<uint8_t>> data;
  for (StreamID id : ids) {
    Open(id);
    data.push_back(FramerBytes(120000 + id * 1000, static_cast<uint8_t>(id)));
  }
  base::TaskSet writers;
  for (size_t i = 0; i < 3; ++i) {
    writers.Spawn("w", [&, i] {
      std::mt19937 rng(static_cast<uint32_t>(i));
      StreamImpl& s = *streams_[i];
      for (size_t off = 0; off < data[i].size();) {
        const size_t n = std::min<size_t>(data[i].size() - off, 1 + rng() % 5000);
        IOResult r = s.Write({data[i].data() + off, n});
        ASSERT_TRUE(r.err.ok());
        off += r.n;
      }
      s.Close();
    });
  }
  std::map<StreamID, std::vector<uint8_t>> got;
  std::set<StreamID> fin;
  std::mt19937 rng(7);
  for (int round = 0; round < 20000000 && fin.size() < 3; ++round) {
    const ByteCount max = 200 + rng() % 1150;
    Frames fs = framer_.PopStreamFrames(1, 0, round, max);
    // An empty result only means that no writer has data ready yet. The loop ends when all three
    // FINs are seen, or at the round limit.
    if (fs.empty()) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_LE(OnWire(fs), max);
    for (const auto& f : fs) {
      std::vector<uint8_t>& g = got[f->StreamID];
      // One thread does all the popping, so each frame must start exactly where the stream's
      // previous one ended.
      ASSERT_EQ(f->Offset, g.size());
      ASSERT_EQ(fin.count(f->StreamID), 0u);
      g.insert(g.end(), f->Data.begin(), f->Data.end());
      if (f->FinBit) fin.insert(f->StreamID);
    }
  }
  writers.JoinAll();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[ids[i]], data[i]) << ids[i];
}

// A redundant stream through the framer: each carrying path frames the whole write at its own
// offsets, flow control counts offsets rather than copies, and a path that does not carry the
// writes gets nothing.
TEST_F(StreamFramerTest, RedundantStreamFramesTheWriteOnEveryCarryingPath) {
  struct Paths : RedundantPaths {
    std::vector<RedundantPathEntry> RedundantWritePaths() const override {
      return {{0, true}, {1, true}, {3, true}, {5, false}};
    }
    bool CheckStreamRedPath(protocol::PathID) const override { return true; }
  } paths;
  StreamImpl s(sess_, 7, fc_, clock_, StreamImpl::Options{false, &paths});
  map_.Add(&s);
  const auto data = FramerBytes(3000, 9);
  IOResult r;
  // The write needs its own thread: it blocks until carrying paths have taken the data. Its result
  // may be read only after the join.
  base::Task writer = base::Spawn("writer", [&] { r = s.Write(data); });
  auto drain = [&](protocol::PathID path) {
    std::vector<uint8_t> got;
    // The round limit and the 1 ms sleep bound the wait, so a path that never gets its data shows
    // up as a short result and not as a hang.
    for (int i = 0; i < 5000 && got.size() < data.size(); ++i) {
      Frames fs = framer_.PopStreamFrames(path, 0, ++pn_, 1200);
      if (fs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (const auto& f : fs) {
        EXPECT_EQ(f->Offset, got.size()) << "path " << int(path);
        got.insert(got.end(), f->Data.begin(), f->Data.end());
      }
    }
    return got;
  };
  EXPECT_EQ(drain(1), data);
  // Asked while path 3's copy is still waiting, so there is data that could wrongly be handed out
  // here.
  EXPECT_TRUE(framer_.PopStreamFrames(5, 0, ++pn_, 1200).empty());
  EXPECT_EQ(fc_.Get(7).sentOffset, 3000u);
  EXPECT_EQ(drain(3), data);
  writer.Join();
  EXPECT_EQ(r.n, 3000u);
  EXPECT_EQ(fc_.Get(7).sentOffset, 3000u);
  EXPECT_EQ(fc_.Get(7).sent, 0u) << "a copy must not use the window again";
  // This stream is a local of the test and the map outlives it, so the pointer must be taken out
  // before the stream is destroyed.
  map_.Remove(7);
}

}  // namespace
}  // namespace quic
