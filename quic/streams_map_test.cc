#include "quic/streams_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quic/fake_flow_control_manager.h"
#include "quic/qerr/errors.h"
#include "quic/test_tools/null_stream_session.h"

namespace quic {
namespace {

using protocol::StreamID;

using testing::NullStreamSession;

struct Limits : StreamLimits {
  std::atomic<uint32_t> out{100}, in{100};
  uint32_t GetMaxOutgoingStreams() const override { return out; }
  uint32_t GetMaxIncomingStreams() const override { return in; }
};

struct StreamsMapFixture {
  explicit StreamsMapFixture(protocol::Perspective p = protocol::PerspectiveClient)
      : map(p, limits, [this](StreamID id) {
          return std::make_shared<StreamImpl>(session, id, fc, clock);
        }) {}
  NullStreamSession session;
  FakeFlowControlManager fc;
  base::ManualClock clock;
  Limits limits;
  StreamsMap map;
};

std::string Text(const base::Result<StreamsMap::StreamPtr>& r) {
  if (!r.ok()) return "error " + r.error().Text();
  return *r ? "stream " + std::to_string((*r)->StreamID()) : "none";
}

TEST(StreamsMapTest, ClientOwnStreamsAreOddAndTheFirstIsTheCryptoStream) {
  StreamsMapFixture f;
  EXPECT_EQ(Text(f.map.OpenStream()), "stream 1");
  EXPECT_EQ(Text(f.map.OpenStream()), "stream 3");
  EXPECT_EQ(Text(f.map.OpenStreamSync()), "stream 5");
  StreamsMapFixture s(protocol::PerspectiveServer);
  EXPECT_EQ(Text(s.map.OpenStream()), "stream 2");
  EXPECT_EQ(Text(s.map.OpenStream()), "stream 4");
}

// What a received frame's stream ID gives, in order, on a client whose own streams 1..5 are open
// (next own: 7).
TEST(StreamsMapTest, ClientStreamIDRules) {
  StreamsMapFixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.map.OpenStream().ok());
  struct Case {
    StreamID id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3, "stream 3"},
      {7, "none"},  // not above the next own ID
      {9, "error InvalidStreamID: attempted to open stream 9 from server-side"},
      {4, "stream 4"},  // opens 2 as well
      {2, "stream 2"},
      {4, "stream 4"},
      {200, "stream 200"},  // the 100th peer stream: the incoming limit
      {100, "stream 100"},  // opened on the way to 200
      {202, "error TooManyOpenStreams"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(f.map.GetOrOpenStream(c.id)), c.want) << c.id;
  EXPECT_EQ(f.map.NumIncomingStreams(), 100u);
}

TEST(StreamsMapTest, RemovedStreamsOfEitherSideStayClosed) {
  StreamsMapFixture f;
  ASSERT_TRUE(f.map.OpenStream().ok());
  ASSERT_TRUE(f.map.GetOrOpenStream(4).ok());
  {
    std::unique_lock l(f.map);
    ASSERT_FALSE(f.map.RemoveStreamLocked(2));
    ASSERT_FALSE(f.map.RemoveStreamLocked(1));
  }
  EXPECT_EQ(Text(f.map.GetOrOpenStream(2)), "none");
  EXPECT_EQ(Text(f.map.GetOrOpenStream(1)), "none");
}

// A removed stream gets no more frames: what waits behind its holes is dropped and the holes
// go back to the session's budget, while whoever still holds it reads what came in order.
TEST(StreamsMapTest, RemovalGivesTheHolesBack) {
  NullStreamSession session;
  FakeFlowControlManager fc;
  base::ManualClock clock;
  Limits limits;
  auto budget = std::make_shared<SharedGapBudget>(kMaxSessionSorterGaps);
  StreamsMap map(protocol::PerspectiveClient, limits, [&](StreamID id) {
    StreamImpl::Options o;
    o.gapBudget = budget;
    return std::make_shared<StreamImpl>(session, id, fc, clock, o);
  });
  auto s = map.OpenStream();
  ASSERT_TRUE(s.ok());
  StreamsMap::StreamPtr kept = *s;
  auto frame = [&](protocol::ByteCount off) {
    wire::StreamFrame f;
    f.StreamID = kept->StreamID();
    f.Offset = off;
    f.Data = {static_cast<uint8_t>(off)};
    return f;
  };
  for (protocol::ByteCount off : {0, 2, 4, 6}) ASSERT_TRUE(kept->AddStreamFrame(frame(off)).ok());
  EXPECT_EQ(budget->Used(), 3u);
  {
    std::unique_lock l(map);
    ASSERT_FALSE(map.RemoveStreamLocked(kept->StreamID()));
  }
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(kept->FrameQueueStatus(), (std::pair<size_t, size_t>{1, 1}));
  uint8_t buf[4];
  EXPECT_EQ(kept->Read(buf).n, 1u);
}

TEST(StreamsMapTest, ServerStreamIDRules) {
  StreamsMapFixture f(protocol::PerspectiveServer);
  ASSERT_TRUE(f.map.OpenStream().ok());  // 2
  struct Case {
    StreamID id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {4, "none"},
      {6, "error InvalidStreamID: attempted to open stream 6 from client-side"},
      {3, "stream 3"},  // opens 1 too
      {1, "stream 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(f.map.GetOrOpenStream(c.id)), c.want) << c.id;
}

TEST(StreamsMapTest, LimitsGiveTooManyOpenStreamsAndAreReadAtEachCheck) {
  StreamsMapFixture f;
  f.limits.out = 2;
  f.limits.in = 1;
  ASSERT_TRUE(f.map.OpenStream().ok());
  ASSERT_TRUE(f.map.OpenStream().ok());
  auto r = f.map.OpenStream();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), qerr::TooManyOpenStreams);
  EXPECT_EQ(r.error().Text(), "TooManyOpenStreams");
  EXPECT_EQ(Text(f.map.GetOrOpenStream(4)), "error TooManyOpenStreams");
  EXPECT_EQ(Text(f.map.GetOrOpenStream(2)), "stream 2");
  f.limits.out = 3;
  EXPECT_EQ(Text(f.map.OpenStream()), "stream 5");
}

TEST(StreamsMapTest, AcceptDeliversPeerStreamsInOrder) {
  StreamsMapFixture f;
  std::vector<StreamID> got;
  std::thread acceptor([&] {
    for (int i = 0; i < 2; ++i) {
      auto r = f.map.AcceptStream();
      ASSERT_TRUE(r.ok());
      got.push_back((*r)->StreamID());
    }
  });
  ASSERT_TRUE(f.map.GetOrOpenStream(4).ok());
  acceptor.join();
  EXPECT_EQ(got, (std::vector<StreamID>{2, 4}));
}

TEST(StreamsMapTest, RemovalKeepsOrderAndWakesOneOpener) {
  StreamsMapFixture f;
  f.limits.out = 3;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.map.OpenStream().ok());
  std::atomic<StreamID> opened{0};
  std::thread opener([&] {
    auto r = f.map.OpenStreamSync();
    if (r.ok()) opened = (*r)->StreamID();
  });
  {
    std::unique_lock l(f.map);
    EXPECT_EQ(f.map.RemoveStreamLocked(9).Text(), "attempted to remove non-existing stream: 9");
    EXPECT_FALSE(f.map.RemoveStreamLocked(3));
  }
  opener.join();
  EXPECT_EQ(opened.load(), 7u);
  EXPECT_EQ(f.map.OpenStreamIDs(), (std::vector<StreamID>{1, 5, 7}));
}

TEST(StreamsMapTest, CloseFailsEveryWaiterAndEveryLaterCallWithTheCloseError) {
  StreamsMapFixture f;
  f.limits.out = 1;
  ASSERT_TRUE(f.map.OpenStream().ok());
  const base::Error closeErr = qerr::Error(qerr::PeerGoingAway, "close session by controller");
  std::vector<std::thread> waiters;
  std::atomic<int> gotClose{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto r = i % 2 ? f.map.AcceptStream() : f.map.OpenStreamSync();
      if (!r.ok() && r.error().Same(closeErr)) ++gotClose;
    });
  }
  f.map.CloseWithError(closeErr);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(gotClose.load(), 4);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Text(f.map.OpenStream()), "error PeerGoingAway: close session by controller");
    EXPECT_EQ(Text(f.map.AcceptStream()), "error PeerGoingAway: close session by controller");
  }
}

TEST(StreamsMapTest, IterateWalksACopyAndMayRemove) {
  StreamsMapFixture f;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.map.OpenStream().ok());
  std::vector<StreamID> seen;
  EXPECT_FALSE(f.map.Iterate([&](StreamImpl& s) -> base::Result<bool> {
    seen.push_back(s.StreamID());
    if (s.StreamID() == 3) {
      if (base::Error e = f.map.RemoveStreamLocked(3)) return e;
    }
    return s.StreamID() != 5;
  }));
  EXPECT_EQ(seen, (std::vector<StreamID>{1, 3, 5}));
  EXPECT_EQ(f.map.OpenStreamIDs(), (std::vector<StreamID>{1, 5, 7}));
  base::Error e = f.map.Iterate([](StreamImpl&) -> base::Result<bool> {
    return base::Error::New("stop");
  });
  EXPECT_EQ(e.Text(), "stop");
}

// Many tasks opening, accepting and removing while the map closes: no lost wake-up, no race.
TEST(StreamsMapTest, ConcurrentOpenRemoveClose) {
  StreamsMapFixture f;
  f.limits.out = 8;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 200 && !stop; ++i) {
        auto r = (rng() % 3) ? f.map.OpenStreamSync() : f.map.GetOrOpenStream(2 * (rng() % 50 + 1));
        if (!r.ok()) {
          if (r.error().Text() == "closed") return;
          continue;
        }
        if (!*r) continue;
        std::unique_lock l(f.map);
        (void)f.map.RemoveStreamLocked((*r)->StreamID());
      }
    });
  }
  stop = true;
  f.map.CloseWithError(base::Error::New("closed"));
  for (auto& t : ts) t.join();
  EXPECT_EQ(Text(f.map.OpenStream()), "error closed");
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

// A session that hands finished streams to its map, as the real one does.
struct FinishingSession : NullStreamSession {
  void OnStreamFinished(StreamID id) override {
    if (map != nullptr) map->QueueFinished(id);
  }
  StreamsMap* map = nullptr;
};

// The clean-up looks only at streams that became finished, each once, however many stay open.
TEST(StreamsMapTest, CollectFinishedVisitsOnlyFinishedStreams) {
  FinishingSession session;
  FakeFlowControlManager fc;
  base::ManualClock clock;
  Limits limits;
  limits.in = 1000;
  StreamsMap map(protocol::PerspectiveClient, limits,
                 [&](StreamID id) { return std::make_shared<StreamImpl>(session, id, fc, clock); });
  session.map = &map;
  ASSERT_TRUE(map.GetOrOpenStream(2 * 500).ok());
  ASSERT_EQ(map.Size(), 500u);
  std::vector<StreamID> visited;
  auto collect = [&] {
    visited.clear();
    return map.CollectFinished([&](StreamImpl& s) -> base::Result<bool> {
      visited.push_back(s.StreamID());
      if (base::Error e = map.RemoveStreamLocked(s.StreamID())) return e;
      return true;
    });
  };
  ASSERT_FALSE(collect());
  EXPECT_TRUE(visited.empty());
  for (StreamID id : {StreamID{40}, StreamID{8}}) {
    auto s = map.GetOrOpenStream(id);
    ASSERT_TRUE(s.ok() && *s);
    (*s)->Cancel(base::Error::New("gone"));
    (*s)->Cancel(base::Error::New("gone again"));  // reported once
  }
  auto half = map.GetOrOpenStream(10);  // read side done only: not finished
  (*half)->SetReadFinished();
  ASSERT_FALSE(collect());
  EXPECT_EQ(visited, (std::vector<StreamID>{40, 8}));
  EXPECT_EQ(map.Size(), 498u);
  ASSERT_FALSE(collect());
  EXPECT_TRUE(visited.empty());
  // Closing the map cancels every stream: all of them are collected in one go.
  map.CloseWithError(base::Error::New("closed"));
  ASSERT_FALSE(collect());
  EXPECT_EQ(visited.size(), 498u);
  EXPECT_EQ(map.Size(), 0u);
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

// A client map that holds at most three peer streams at once and notes what it refuses.
struct HeldPeerStreamsFixture {
  HeldPeerStreamsFixture()
      : map(protocol::PerspectiveClient, limits,
            [this](StreamID id) { return std::make_shared<StreamImpl>(session, id, fc, clock); },
            StreamsMap::Options{3, [this](StreamID id) { refused.push_back(id); }}) {}
  NullStreamSession session;
  FakeFlowControlManager fc;
  base::ManualClock clock;
  Limits limits;
  std::vector<StreamID> refused;
  StreamsMap map;
};

// Past the budget a peer stream is refused, not an error: it counts as closed from then on, each
// is answered once when a frame names it, own streams still open, and a far-off ID costs one
// step.
TEST(StreamsMapTest, PeerStreamsPastTheBudgetAreRefusedAndStayClosed) {
  HeldPeerStreamsFixture f;
  ASSERT_EQ(Text(f.map.OpenStream()), "stream 1");
  struct Case {
    StreamID id;
    std::string want;
    std::vector<StreamID> refusedSoFar;
  };
  const std::vector<Case> cases = {
      {4, "stream 4", {}},   // opens 2 and 4
      {6, "stream 6", {}},   // the third
      {10, "none", {10}},    // 8 and 10 refused, 10 answered
      {8, "none", {10, 8}},  // answered when first named
      {8, "none", {10, 8}},  // closed: no second answer
      {10, "none", {10, 8}},
      {4, "stream 4", {10, 8}},  // held streams are still served
      {2000000, "none", {10, 8, 2000000}},
      // The streams refused on the way, named in any order: each answered once.
      {1000, "none", {10, 8, 2000000, 1000}},
      {1000, "none", {10, 8, 2000000, 1000}},
      {12, "none", {10, 8, 2000000, 1000, 12}},
      {1999998, "none", {10, 8, 2000000, 1000, 12, 1999998}},
      {1002, "none", {10, 8, 2000000, 1000, 12, 1999998, 1002}},
      {998, "none", {10, 8, 2000000, 1000, 12, 1999998, 1002, 998}},
      {12, "none", {10, 8, 2000000, 1000, 12, 1999998, 1002, 998}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(f.map.GetOrOpenStream(c.id)), c.want) << "stream " << c.id;
    EXPECT_EQ(f.refused, c.refusedSoFar) << "stream " << c.id;
  }
  EXPECT_EQ(f.map.NumIncomingStreams(), 3u);
  EXPECT_EQ(f.map.NumRefusedPeerStreams(), 2u + (2000000 - 10) / 2);
  EXPECT_EQ(Text(f.map.OpenStream()), "stream 3");
  EXPECT_EQ(Text(f.map.GetOrOpenStream(3)), "stream 3");
  // A held stream removed makes room for one new peer stream, not for a refused one.
  {
    std::unique_lock l(f.map);
    ASSERT_FALSE(f.map.RemoveStreamLocked(4));
  }
  EXPECT_EQ(Text(f.map.GetOrOpenStream(2000002)), "stream 2000002");
  EXPECT_EQ(Text(f.map.GetOrOpenStream(2000004)), "none");
  EXPECT_EQ(f.map.NumIncomingStreams(), 3u);
}

// Accepting skips peer streams that were refused or removed before anyone took them, instead
// of waiting for them for ever.
TEST(StreamsMapTest, AcceptSkipsRefusedAndRemovedPeerStreams) {
  HeldPeerStreamsFixture f;
  ASSERT_EQ(Text(f.map.GetOrOpenStream(6)), "stream 6");
  {
    std::unique_lock l(f.map);
    ASSERT_FALSE(f.map.RemoveStreamLocked(2));
  }
  ASSERT_EQ(Text(f.map.GetOrOpenStream(10)), "none");  // 8 fits, 10 does not
  ASSERT_EQ(f.refused, (std::vector<StreamID>{10}));
  std::vector<StreamID> got;
  for (int i = 0; i < 3; ++i) {
    auto r = f.map.AcceptStream();
    ASSERT_TRUE(r.ok());
    got.push_back((*r)->StreamID());
  }
  EXPECT_EQ(got, (std::vector<StreamID>{4, 6, 8}));
  // Waits again for a stream not named yet, and takes it when it comes.
  std::thread acceptor([&] {
    auto r = f.map.AcceptStream();
    ASSERT_TRUE(r.ok());
    got.push_back((*r)->StreamID());
  });
  {
    std::unique_lock l(f.map);
    ASSERT_FALSE(f.map.RemoveStreamLocked(4));
  }
  ASSERT_EQ(Text(f.map.GetOrOpenStream(12)), "stream 12");
  acceptor.join();
  EXPECT_EQ(got, (std::vector<StreamID>{4, 6, 8, 12}));
}

}  // namespace
}  // namespace quic
