/*
 * Checks the flow-control manager through its interface alone: when receive windows are raised,
 * how increments grow, which offsets are violations and how much may be sent. Env wires a manager
 * to RTTs and a clock that the tests set by hand, so time moves only when a test advances it. A
 * receive test typically reports an offset with UpdateHighestReceived, consumes bytes with
 * AddBytesRead and then runs a GetWindowUpdates pass to see which windows move. The two randomized
 * tests use fixed seeds, so a failure repeats.
 */
#include "quic/internal/flowcontrol/flow_control_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quic::flowcontrol {
namespace {

using base::Duration;

constexpr ByteCount kStreamWindow = 0x8000;  // initial stream receive window and increment
// One and a half stream windows, so two streams can overrun the connection while each stays within
// its own 32768 bytes.
constexpr ByteCount kConnWindow = 0xC000;

// Flow control reads only the smoothed RTT.
struct FixedRTT final : RTTReader {
  base::Duration SmoothedRTT() const override { return srtt; }
  void UpdateSessionRTT(base::Duration d) { srtt = d; }
  // Starts at zero, which flow control takes as no estimate, so auto-tuning stays off until a test
  // sets an RTT.
  base::Duration srtt;
};

// Owns a manager together with everything it points to. The fixture inherits one; tests that need
// other limits or a fresh state per case build their own. The default limits leave room for
// growth: a stream's increment can double five times, from 32768 to 1048576, before the cap holds
// it.
struct Env {
  explicit Env(ByteCount maxStream = 1 << 20, ByteCount maxConn = 4 << 20) {
    handshake::ConnectionParametersOptions o;
    o.MaxReceiveStreamFlowControlWindow = maxStream;
    o.MaxReceiveConnectionFlowControlWindow = maxConn;
    params_ = handshake::NewConnectionParamatersManager(o);
    m_ = NewFlowControlManager(params_.get(), &rtt_, &remote_, &clock_);
  }
  // The result is dereferenced without a check, so id must be 0 or a stream already created.
  ByteCount Window(StreamID id) { return *m_->GetReceiveWindow(id); }
  ByteCount Increment(StreamID id) { return *m_->GetReceiveWindowIncrement(id); }
  std::vector<WindowUpdate> Updates(bool force = false) {
    auto u = m_->GetWindowUpdates(force);
    // Sorted so that expectations can list the connection, ID 0, first and the streams after it,
    // whatever order the manager returns.
    std::sort(u.begin(), u.end(), [](auto& a, auto& b) { return a.StreamID < b.StreamID; });
    return u;
  }

  std::unique_ptr<handshake::ConnectionParametersManager> params_;
  FixedRTT rtt_;
  RemoteRTTs remote_;
  base::ManualClock clock_;
  // Declared last and so destroyed first: the manager holds raw pointers to the members above,
  // which must outlive it.
  std::unique_ptr<FlowControlManager> m_;
};

class FlowControlTest : public ::testing::Test, public Env {};

// After 8192 bytes 24576 are left, exactly 3/4 of 32768, and the comparison is strict, so nothing
// is due. One more byte leaves 24575, and the new offset is 8193 + 32768 = 40961.
TEST_F(FlowControlTest, UpdateOnlyBelowThreeQuartersOfTheIncrement) {
  m_->NewStream(5, false);
  ASSERT_FALSE(m_->UpdateHighestReceived(5, kStreamWindow));
  ASSERT_FALSE(m_->AddBytesRead(5, kStreamWindow / 4));  // diff = 3/4 of the increment
  EXPECT_TRUE(Updates().empty());
  ASSERT_FALSE(m_->AddBytesRead(5, 1));
  EXPECT_EQ(Updates(), (std::vector<WindowUpdate>{{5, kStreamWindow / 4 + 1 + kStreamWindow}}));
  EXPECT_EQ(Increment(5), kStreamWindow);  // no RTT yet: no auto-tuning
}

// A read says an update is due exactly when the next GetWindowUpdates raises a window: the
// stream's own or the connection's, with auto-tuning moving the increments meanwhile.
TEST_F(FlowControlTest, ReadSaysAnUpdateIsDueExactlyWhenTheNextUpdatesRaiseAWindow) {
  const StreamID ids[] = {5, 7, 9};
  m_->NewStream(5, true);
  m_->NewStream(7, true);
  m_->NewStream(9, false);
  rtt_.UpdateSessionRTT(Duration::Milliseconds(5));
  std::mt19937 rng(7);
  ByteCount received[3] = {0, 0, 0};
  int due = 0;
  for (int i = 0; i < 3000; ++i) {
    const size_t k = rng() % 3;
    const ByteCount n = 1 + rng() % 4000;
    // Bytes are read as soon as they are received, and the pass after each read leaves at least
    // 24576 bytes on a stream and 36864 on the connection, so steps of at most 4000 stay within
    // both windows.
    received[k] += n;
    ASSERT_FALSE(m_->UpdateHighestReceived(ids[k], received[k])) << i;
    bool updateDue = false;
    ASSERT_FALSE(m_->AddBytesRead(ids[k], n, updateDue));
    const std::vector<WindowUpdate> u = Updates();
    ASSERT_EQ(updateDue, !u.empty()) << "read " << i << " of " << n << " on stream " << ids[k];
    due += updateDue;
    clock_.Advance(Duration::Microseconds(rng() % 4000));
  }
  // Guards against a run where both sides agree merely because no update came due.
  EXPECT_GT(due, 20);
  EXPECT_GT(Increment(5), kStreamWindow);  // auto-tuning took part
  // Starts true, because a false start could not tell an untouched flag from one reset to false.
  bool updateDue = true;
  EXPECT_TRUE(m_->AddBytesRead(77, 1, updateDue));
  EXPECT_TRUE(updateDue);  // left alone on an error
}

// The same answer when several reads come between two passes and streams come and go: a read
// may find a stream made due by an earlier read, and a removed stream takes its part along.
TEST_F(FlowControlTest, ReadAnswerHoldsAcrossReadsWithoutAPassAndStreamsComingAndGoing) {
  rtt_.UpdateSessionRTT(Duration::Milliseconds(5));
  std::mt19937 rng(11);
  std::vector<std::pair<StreamID, ByteCount>> open;  // stream, bytes received
  StreamID next = 5;
  int due = 0, checked = 0;
  for (int i = 0; i < 4000; ++i) {
    const unsigned op = rng() % 20;
    // With no stream open one is created whatever op says, so the modulo by open.size() below
    // never divides by zero.
    if (open.empty() || (op == 0 && open.size() < 6)) {
      m_->NewStream(next, rng() % 4 != 0);
      open.push_back({next, 0});
      next += 2;
      continue;
    }
    if (op == 1 && open.size() > 1) {
      const size_t k = rng() % open.size();
      m_->RemoveStream(open[k].first);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    auto& [id, received] = open[rng() % open.size()];
    const ByteCount n = 1 + rng() % 3000;
    received += n;
    ASSERT_FALSE(m_->UpdateHighestReceived(id, received)) << i;
    bool updateDue = false;
    ASSERT_FALSE(m_->AddBytesRead(id, n, updateDue));
    // The flag is compared only when a pass follows this very read. A pass raises the due windows,
    // so running one every time would leave no backlog for a later read to find.
    if (rng() % 3 == 0) {
      ASSERT_EQ(updateDue, !Updates().empty()) << "read " << i << " on stream " << id;
      due += updateDue;
      ++checked;
    }
    clock_.Advance(Duration::Microseconds(rng() % 4000));
  }
  EXPECT_GT(checked, 500);
  EXPECT_GT(due, 100);
}

// The gap must be strictly below twice the larger RTT: with 50 ms here and 300 ms from the peer
// the limit is 600 ms, so 599 doubles and 600 does not. The last case has no RTT of our own, which
// rules out tuning however short the gap.
TEST_F(FlowControlTest, AutoTuneDoublesWhenUpdatesComeWithinTwoRTTs) {
  struct Case {
    Duration srtt, remote, gap;
    bool doubles;
  };
  for (Case c : {Case{Duration::Milliseconds(50), {}, Duration::Milliseconds(80), true},
                 Case{Duration::Milliseconds(50), {}, Duration::Milliseconds(100), false},
                 Case{Duration::Milliseconds(50), Duration::Milliseconds(300),
                      Duration::Milliseconds(599), true},
                 Case{Duration::Milliseconds(50), Duration::Milliseconds(300),
                      Duration::Milliseconds(600), false},
                 Case{Duration(), {}, Duration::Milliseconds(1), false}}) {
    Env t;
    t.rtt_.UpdateSessionRTT(c.srtt);
    if (!c.remote.IsZero()) t.remote_.Set(2, c.remote);
    t.m_->NewStream(7, false);
    ASSERT_FALSE(t.m_->UpdateHighestReceived(7, kStreamWindow));
    ASSERT_FALSE(t.m_->AddBytesRead(7, 1));  // first read stamps the update time
    t.clock_.Advance(c.gap);
    // Leaves 32768 - 16385 = 16383 bytes, below 24576, so every case updates and only the
    // increment differs. Doubled, the offset is 16385 + 65536 = 81921.
    ASSERT_FALSE(t.m_->AddBytesRead(7, kStreamWindow / 2));
    auto u = t.Updates();
    ASSERT_EQ(u.size(), 1u);
    ByteCount inc = c.doubles ? 2 * kStreamWindow : kStreamWindow;
    EXPECT_EQ(t.Increment(7), inc) << c.gap.Millis();
    EXPECT_EQ(u[0].Offset, 1 + kStreamWindow / 2 + inc);
  }
}

TEST_F(FlowControlTest, IncrementIsCapped) {
  Env t(kStreamWindow + 100, 4 << 20);
  t.rtt_.UpdateSessionRTT(Duration::Milliseconds(50));
  t.m_->NewStream(9, false);
  ASSERT_FALSE(t.m_->UpdateHighestReceived(9, kStreamWindow));
  ASSERT_FALSE(t.m_->AddBytesRead(9, kStreamWindow));
  // The single read stamped the update time and the clock stands still, so the increment tries to
  // double; 65536 is cut to the limit of 32868.
  t.Updates();
  EXPECT_EQ(t.Increment(9), kStreamWindow + 100);
}

TEST_F(FlowControlTest, ConnectionIncrementFollowsTheStreams) {
  rtt_.UpdateSessionRTT(Duration::Milliseconds(50));
  for (StreamID id : {5, 7, 9}) m_->NewStream(id, true);
  ASSERT_FALSE(m_->UpdateHighestReceived(5, kStreamWindow));
  ASSERT_FALSE(m_->AddBytesRead(5, kStreamWindow));
  auto u = Updates();
  // The stream doubled to 64 KiB, so the connection is raised to three streams' worth.
  EXPECT_EQ(Increment(5), 2 * kStreamWindow);
  // Raising the connection's increment clears its update time, so its own auto-tuning does not
  // double it again in the same pass. It stays at 196608, and the offset becomes 32768 + 196608 =
  // 229376.
  EXPECT_EQ(Increment(0), 3 * 2 * kStreamWindow);
  // The connection read 32 KiB of its 48 KiB: below 3/4 of the new increment, so it updates.
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0], (WindowUpdate{0, kStreamWindow + 3 * 2 * kStreamWindow}));
}

TEST_F(FlowControlTest, ForcedUpdatesListEverything) {
  m_->NewStream(5, true);
  m_->NewStream(7, false);
  // Nothing has been read, so no window is due and the forced list repeats the current offsets.
  EXPECT_EQ(Updates(true),
            (std::vector<WindowUpdate>{{0, kConnWindow}, {5, kStreamWindow}, {7, kStreamWindow}}));
}

TEST_F(FlowControlTest, ReceivingTooMuch) {
  m_->NewStream(5, true);
  ASSERT_FALSE(m_->UpdateHighestReceived(5, 100));
  ASSERT_FALSE(m_->UpdateHighestReceived(5, 50));  // reordered: fine
  base::Error e = m_->UpdateHighestReceived(5, kStreamWindow + 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), 59u);
  EXPECT_EQ(e.Text(),
            "FlowControlReceivedTooMuchData: Received 32769 bytes on stream 5, allowed "
            "32768 bytes");
  EXPECT_EQ(m_->GetHighestReceived(5)->Stream, kStreamWindow + 1);  // left raised

  m_->NewStream(7, true);
  ASSERT_FALSE(m_->UpdateHighestReceived(7, kStreamWindow - 10));
  // 100 + 32758 on the connection so far (stream 5's overflow was not counted).
  m_->NewStream(11, true);
  // 20000 fits stream 11's own window, so only the connection's limit can fail here.
  e = m_->UpdateHighestReceived(11, 20000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "FlowControlReceivedTooMuchData: Received 52858 bytes for the connection, allowed "
            "49152 bytes");
}

// A final offset may not lie below what has already arrived, so 10 after 20 fails. An equal one
// adds nothing to the connection, and 30 adds the missing 10 bytes.
TEST_F(FlowControlTest, ResetStream) {
  m_->NewStream(5, true);
  ASSERT_FALSE(m_->UpdateHighestReceived(5, 20));
  base::Error e = m_->ResetStream(5, 10);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Kind(), base::ErrorKind::kCode);
  EXPECT_EQ(e.Text(), "StreamDataAfterTermination");
  EXPECT_FALSE(m_->ResetStream(5, 20));
  EXPECT_EQ(m_->GetHighestReceived(5)->Connection, 20u);
  EXPECT_FALSE(m_->ResetStream(5, 30));
  EXPECT_EQ(m_->GetHighestReceived(5)->Connection, 30u);
}

TEST_F(FlowControlTest, SendWindows) {
  m_->NewStream(5, true);
  EXPECT_EQ(m_->SendWindowOffset(5), 0x4000u);  // negotiated initial value until raised
  // Compared with the stored window, which is 0 until the first update, so 2000 is taken although
  // the negotiated value is 16384.
  EXPECT_TRUE(*m_->UpdateWindow(5, 2000));
  EXPECT_FALSE(*m_->UpdateWindow(5, 1000));
  EXPECT_EQ(m_->SendWindowOffset(5), 2000u);
  EXPECT_TRUE(*m_->UpdateWindow(5, 13000));
  EXPECT_TRUE(*m_->UpdateWindow(0, 7000));
  ASSERT_FALSE(m_->AddBytesSent(5, 3000));
  EXPECT_EQ(*m_->SendWindowSize(5), 4000u);  // 10,000 left on the stream, 4,000 on the connection
  // Takes an absolute offset: 4000 adds 1000 to the 3000 already counted, and the lower 3500
  // changes nothing. The stream then has 9000 left but the connection only 3000.
  ASSERT_FALSE(m_->UpdateBytesSent(5, 4000));
  ASSERT_FALSE(m_->UpdateBytesSent(5, 3500));
  EXPECT_EQ(m_->GetConnectionBytesSent(), 4000u);
  EXPECT_EQ(m_->RemainingConnectionWindowSize(), 3000u);
  EXPECT_EQ(*m_->SendWindowSize(5), 3000u);

  EXPECT_EQ(m_->SendWindowOffset(77), UINT64_MAX);
  auto r = m_->SendWindowSize(77);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Error accessing the flowController map.");
  m_->RemoveStream(5);
  EXPECT_TRUE(m_->AddBytesRead(5, 1));
}

// A stream that does not count toward the connection leaves the connection window where it
// started, so that window bounds nothing it sends; the streams counted toward it share what it
// has left.
TEST_F(FlowControlTest, SendWindowOfSeveralStreams) {
  m_->NewStream(3, false);
  m_->NewStream(5, true);
  m_->NewStream(7, true);
  ASSERT_TRUE(*m_->UpdateWindow(3, 1'500'000));
  ASSERT_TRUE(*m_->UpdateWindow(5, 30'000));
  ASSERT_TRUE(*m_->UpdateWindow(7, 40'000));
  ASSERT_TRUE(*m_->UpdateWindow(0, 50'000));
  // Stream 3 does not count toward the connection, so only 10,000 + 5,000 are taken from its
  // 50,000.
  ASSERT_FALSE(m_->UpdateBytesSent(3, 500'000));
  ASSERT_FALSE(m_->UpdateBytesSent(5, 10'000));
  ASSERT_FALSE(m_->UpdateBytesSent(7, 5'000));
  ASSERT_EQ(m_->RemainingConnectionWindowSize(), 35'000u);
  struct Case {
    const char* name;
    std::vector<StreamID> streams;
    ByteCount want;
  };
  // Streams 5 and 7 have 20,000 and 35,000 left on their own; the sum of 55,000 is cut to the
  // connection's 35,000, while stream 3's 1,000,000 is added outside that cap.
  const Case cases[] = {
      {"none", {}, 0},
      {"uncounted stream: its own window", {3}, 1'000'000},
      {"counted stream below the connection's rest", {5}, 20'000},
      {"counted streams together: the connection's rest", {5, 7}, 35'000},
      {"both kinds", {3, 5, 7}, 1'035'000},
      {"unknown streams add nothing", {3, 99}, 1'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_->SendWindowSizeOf(c.streams), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quic::flowcontrol
