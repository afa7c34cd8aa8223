/*
 * Checks the datagram flow map and the send queue against a fake session and a hand-driven clock.
 * The map cases start from MapFixture, then open, look up, accept, remove or iterate flows and
 * compare IDs, counts and error texts. Own flows take odd IDs and peer flows even ones, so half a
 * peer ID is the number of peer flows opened up to it. The last case builds a second map and
 * follows two messages from arrival through OnTimer to Read.
 */
#include "quic/datagram_flows_map.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quic/datagram_fake_session.h"
#include "quic/qerr/errors.h"
#include "quic/test_tools/eventually.h"

namespace quic {
namespace {

// Members are initialised in declaration order, so clock, session, params and made must stay above
// map: its constructor takes *params and clock, and its factory uses session and made.
struct MapFixture {
  explicit MapFixture(DatagramFlowsMap::Options o = {})
      : params(handshake::NewConnectionParamatersManager({})),
        map(o, *params, clock, [this](protocol::DatagramFlowID id) {
          ++made;
          return std::make_shared<DatagramFlowImpl>(session, id, clock,
                                                    DatagramFlowImpl::Options{});
        }) {}
  // Gathers the IDs in visiting order. The true in the returned pair keeps the iteration going,
  // and the empty error reports no failure.
  std::vector<protocol::DatagramFlowID> OpenIDs() {
    std::vector<protocol::DatagramFlowID> ids;
    map.Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
      ids.push_back(f.FlowID());
      return {true, {}};
    });
    return ids;
  }
  base::ManualClock clock;
  test_tools::FakeDatagramSession session;
  std::unique_ptr<handshake::ConnectionParametersManager> params;
  int made = 0;
  DatagramFlowsMap map;
};

TEST(DatagramFlowsMapTest, OwnFlowsAreOddPeerFlowsEvenAndAcceptedInOrder) {
  MapFixture m;
  EXPECT_EQ((*m.map.OpenDatagramFlow())->FlowID(), 1u);
  EXPECT_EQ((*m.map.OpenDatagramFlow())->FlowID(), 3u);
  // Asking for 6 also opens the lower peer flows 2 and 4, which is why three flows can be accepted
  // below.
  auto six = m.map.GetOrOpenDatagramFlow(6);
  ASSERT_TRUE(six.ok());
  EXPECT_EQ((*six)->FlowID(), 6u);
  // Own flows are visited before peer flows, each group in the order it was opened.
  EXPECT_EQ(m.OpenIDs(), (std::vector<protocol::DatagramFlowID>{1, 3, 2, 4, 6}));
  for (protocol::DatagramFlowID want : {2u, 4u, 6u}) {
    EXPECT_EQ((*m.map.AcceptDatagramFlow())->FlowID(), want);
  }
  // Accepting a flow does not take it off the peer count; only removal does.
  EXPECT_EQ(m.map.PeerFlows(), 3u);
}

TEST(DatagramFlowsMapTest, FramesForFlowsThatAreGoneOrNeverWere) {
  MapFixture m;
  ASSERT_TRUE(m.map.OpenDatagramFlow().ok());
  ASSERT_TRUE(m.map.OpenDatagramFlow().ok());  // 3; the next own ID is 5
  ASSERT_TRUE(m.map.GetOrOpenDatagramFlow(4).ok());
  // A callback may remove the flow it is visiting: the walk still reaches the others and reports
  // no error.
  m.map.Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
    if (f.FlowID() == 3 || f.FlowID() == 2) {
      EXPECT_FALSE(m.map.RemoveDatagramFlow(f.FlowID()));
    }
    return {true, {}};
  });
  const struct {
    protocol::DatagramFlowID id;
    const char* err;  // empty: no error
    bool found;
  } cases[] = {
      {1, "", true},
      {3, "", false},  // closed own flow
      {5, "", false},  // own ID not yet used
      {7, "ErrorCode(15): attempted to open datagram flow 7 from server-side", false},
      {2, "", false},  // closed peer flow
      {4, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = m.map.GetOrOpenDatagramFlow(c.id);
    if (*c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(qerr::AsQuicError(r.error()).ErrorCode, 15u);
      continue;
    }
    // Success with a null pointer means the flow is gone or not opened yet, so callers must test
    // the pointer as well as ok().
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r != nullptr, c.found);
  }
  EXPECT_EQ(m.map.RemoveDatagramFlow(9).Text(),
            "attempted to remove non-existing datagram flow: 9");
}

TEST(DatagramFlowsMapTest, APeerCannotOpenMoreFlowsThanTheLimit) {
  MapFixture m;
  // A single frame near the top of the 24-bit range.
  auto r = m.map.GetOrOpenDatagramFlow((1u << 24) - 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(qerr::AsQuicError(r.error()).ErrorCode, qerr::TooManyOpenStreams);
  EXPECT_EQ(r.error().Text(),
            "TooManyOpenStreams: peer datagram flow 16777214 would make 8388607 open peer "
            "flows, the limit is 256");
  // The refusal comes before the factory runs, so an oversized ID costs no flows at all, not even
  // up to the limit.
  EXPECT_EQ(m.made, 0);
  EXPECT_EQ(m.map.Len(), 0u);
  // Up to the limit is fine; one more is not; a removed flow makes room.
  ASSERT_TRUE(m.map.GetOrOpenDatagramFlow(512).ok());
  // 512 / 2 = 256 flows, exactly the limit; 514 would be the 257th.
  EXPECT_EQ(m.map.PeerFlows(), 256u);
  EXPECT_FALSE(m.map.GetOrOpenDatagramFlow(514).ok());
  // Returning false stops after the first flow, so a single removal frees the one place that 514
  // needs.
  m.map.Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
    return {false, m.map.RemoveDatagramFlow(f.FlowID())};
  });
  EXPECT_TRUE(m.map.GetOrOpenDatagramFlow(514).ok());
}

TEST(DatagramFlowsMapTest, TheLimitIsASetting) {
  // With room for two, flow 4 brings in 2 and 4, and flow 6 would be the third.
  MapFixture m({.maxPeerFlows = 2});
  EXPECT_TRUE(m.map.GetOrOpenDatagramFlow(4).ok());
  EXPECT_FALSE(m.map.GetOrOpenDatagramFlow(6).ok());
}

TEST(DatagramFlowsMapTest, OwnIDsStayBelowTheirLimit) {
  MapFixture m({.ownFlowIDLimit = 6});
  EXPECT_TRUE(m.map.OpenDatagramFlow().ok());  // 1
  EXPECT_TRUE(m.map.OpenDatagramFlow().ok());  // 3
  EXPECT_TRUE(m.map.OpenDatagramFlow().ok());  // 5
  // The next odd ID after 5 is 7, which is not below 6. The failed call leaves the three open
  // flows in place.
  auto r = m.map.OpenDatagramFlow();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "cannot open datagram flow 7: flow IDs end below 6");
  EXPECT_EQ(m.map.Len(), 3u);
  // The wire's 24 bits bound any setting.
  MapFixture big({.ownFlowIDLimit = 0xFFFFFFFF});
  EXPECT_EQ(std::min<protocol::DatagramFlowID>(0xFFFFFFFF, kDatagramFlowIDLimit), 1u << 24);
}

TEST(DatagramFlowsMapTest, IteratingFindsAFlowRemovedUnderneath) {
  MapFixture m;
  ASSERT_TRUE(m.map.OpenDatagramFlow().ok());
  ASSERT_TRUE(m.map.OpenDatagramFlow().ok());
  base::Error err = m.map.Iterate([&](DatagramFlowImpl& f) -> std::pair<bool, base::Error> {
    // Flow 3 disappears while flow 1 is being visited, before its own turn. Unlike a callback
    // removing its own flow, this makes Iterate return an error.
    if (f.FlowID() == 1) {
      EXPECT_FALSE(m.map.RemoveDatagramFlow(3));
    }
    return {true, {}};
  });
  EXPECT_EQ(err.Text(), "datagramFlowMap: Error accessing the datagram flow map");
}

TEST(DatagramFlowsMapTest, CloseCancelsEveryFlowAndWakesTheAccepter) {
  MapFixture m;
  auto own = *m.map.OpenDatagramFlow();
  const base::Error e = base::Error::New("closed");
  // No peer flow exists, so Accept has nothing to return but the closing error. The result is the
  // same whether the thread gets there before or after CloseWithError, and join would hang if
  // closing did not wake it.
  std::thread accepter([&] {
    auto r = m.map.AcceptDatagramFlow();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Same(e));
  });
  m.map.CloseWithError(e);
  accepter.join();
  // The pointer held here keeps the flow alive, so its state can still be checked after the map
  // has closed.
  EXPECT_TRUE(own->Finished());
  EXPECT_TRUE(m.map.OpenDatagramFlow().error().Same(e));
}

TEST(DatagramSendQueueTest, RetransmissionsFirstAndAFullQueueDrops) {
  test_tools::FakeDatagramSession s;
  auto frame = [](uint32_t seq) {
    auto f = std::make_shared<wire::DatagramFlowFrame>();
    f->SeqNum = seq;
    return f;
  };
  for (uint32_t i = 0; i < kDatagramSendQueueSize; ++i) ASSERT_FALSE(s.Queue().AddAndWait(frame(i)));
  EXPECT_TRUE(s.Queue().AddAndWait(frame(99999)).Same(ErrWriteDrop()));
  // One wakeup for each frame accepted; the dropped one caused none.
  EXPECT_EQ(s.Wakeups(), static_cast<int>(kDatagramSendQueueSize));
  // A retransmission gets in although the queue is full. Len does not count it, and Get returns it
  // ahead of frame 0, the oldest ordinary one.
  s.Queue().PushDatagramFrame(frame(777));
  EXPECT_EQ(s.Queue().Len(), kDatagramSendQueueSize);
  EXPECT_EQ(s.Queue().Get()->SeqNum, 777u);
  EXPECT_EQ(s.Queue().Get()->SeqNum, 0u);
  EXPECT_TRUE(s.Queue().Available());
}

TEST(DatagramFlowsMapTest, TimedDeliveryThroughTheMap) {
  handshake::ConnectionParametersOptions o;
  o.EnableEnhancedDatagram = true;
  o.JitterDelay = 5;
  o.CheckPathConfig.MaxRttThreshold = base::Duration::Milliseconds(460);
  MapFixture m;
  m.params = handshake::NewConnectionParamatersManager(o);
  // The fixture's factory builds flows with default Options, so a separate map is needed whose
  // flows have enhanced datagrams enabled.
  DatagramFlowsMap map({}, *m.params, m.clock, [&](protocol::DatagramFlowID id) {
    return std::make_shared<DatagramFlowImpl>(m.session, id, m.clock,
                                              DatagramFlowImpl::Options{.enableEnhancedDatagram = true});
  });
  auto flow = *map.GetOrOpenDatagramFlow(2);
  auto send = [&](protocol::PathID path, uint32_t seq, int64_t sampleMs) {
    wire::DatagramFlowFrame f;
    f.FlowID = 2;
    f.SeqNum = seq;
    f.DataLenPresent = true;
    f.EnhancementPresent = true;
    // The payload repeats the sequence number, so the first byte read tells which message was
    // delivered.
    f.Data.assign(4, static_cast<uint8_t>(seq));
    const auto nowMs = static_cast<uint32_t>(m.clock.WallNow().UnixNanos() / 1000000);
    // Back-dating the timestamp makes the frame look sampleMs old on arrival without moving the
    // clock.
    f.Timestamp = nowMs - static_cast<uint32_t>(sampleMs);
    const DelayDecision d = map.CalcDelay(path, f.Timestamp);
    return flow->AddDatagramFlowFrame(std::move(f), d.at, d.delayMs);
  };
  ASSERT_FALSE(send(1, 1, 40));
  // Path 1 showed 40 ms and path 3 shows 10 ms: the 30 ms difference plus the 5 ms JitterDelay
  // makes 35.
  ASSERT_FALSE(send(3, 2, 10));  // held 35 ms
  const base::Time t0 = m.clock.Now();
  auto next = map.NextTimingDeadline();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0);  // message 1 went alone: not held
  // Releases message 1 only, which leaves message 2's deadline as the next one.
  map.OnTimer(t0);
  ASSERT_EQ(*map.NextTimingDeadline(), t0 + base::Duration::Milliseconds(35));
  map.OnTimer(t0 + base::Duration::Milliseconds(35));
  EXPECT_FALSE(map.NextTimingDeadline());
  uint8_t buf[8] = {};
  EXPECT_EQ(flow->Read(buf).n, 4u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(flow->Read(buf).n, 4u);
  EXPECT_EQ(buf[0], 2);
}

}  // namespace
}  // namespace quic
