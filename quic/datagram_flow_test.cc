/*
 * These tests drive one flow, or two that share a budget, against a fake session and a hand-moved
 * clock. Outgoing behaviour is checked by writing messages and draining the frames the session
 * collected; incoming behaviour by handing frames to AddDatagramFlowFrame and then reading. Time
 * passes only when a test advances the clock or passes a time to OnTimer, and a second thread
 * appears where a read may have to block. The last tests fill flows nobody reads, to check the
 * byte limits and that the budget is given back.
 */
#include "quic/datagram_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "quic/datagram_fake_session.h"
#include "quic/deadline_error.h"
#include "quic/test_tools/eventually.h"

namespace quic {
namespace {

using test_tools::FakeDatagramSession;

// Byte i is i * 7 + seed, modulo 256. The pattern repeats every 256 bytes, which does not divide
// 1300, so pieces joined in the wrong order show: the piece at offset 1300 starts with 9100 mod
// 256 = 140, not 0.
std::vector<uint8_t> Message(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + seed);
  return m;
}

struct FlowFixture {
  explicit FlowFixture(DatagramFlowImpl::Options o = {}, size_t capacity = kDatagramSendQueueSize)
      : session(capacity), flow(session, 5, clock, o) {}
  // The clock and the session are declared before the flow, so they are built before it and
  // destroyed after it.
  base::ManualClock clock;
  FakeDatagramSession session;
  DatagramFlowImpl flow;
};

TEST(DatagramFlowTest, MessagesAreCutInto1300BytePieces) {
  struct Piece {
    // Set while more pieces follow. The last piece has it clear but a nonzero offset; a message in
    // one piece has it clear at offset 0.
    bool frag;
    uint64_t offset;
    size_t len;
  };
  const struct {
    size_t size;
    std::vector<Piece> pieces;
  } cases[] = {
      {1, {{false, 0, 1}}},
      {1300, {{false, 0, 1300}}},
      {1301, {{true, 0, 1300}, {false, 1300, 1}}},
      {2600, {{true, 0, 1300}, {false, 1300, 1300}}},
      {2601, {{true, 0, 1300}, {true, 1300, 1300}, {false, 2600, 1}}},
      {66300, {}},  // 50 full pieces and a last one at 65,000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FlowFixture f;
    const auto msg = Message(c.size);
    IOResult r = f.flow.Write(msg);
    EXPECT_EQ(r.n, c.size);
    EXPECT_FALSE(r.err);
    auto frames = f.session.Drain();
    std::vector<Piece> want = c.pieces;
    // An empty list stands for the longest message. The loop makes 65,000 / 1300 = 50 flagged
    // pieces, the last of them at 63,700, and the unflagged 51st follows.
    if (want.empty()) {
      for (uint64_t o = 0; o < 65000; o += 1300) want.push_back({true, o, 1300});
      want.push_back({false, 65000, 1300});
    }
    ASSERT_EQ(frames.size(), want.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& fr = *frames[i];
      EXPECT_EQ(fr.FlowID, 5u);
      EXPECT_EQ(fr.SeqNum, 1u);
      EXPECT_TRUE(fr.DataLenPresent);
      EXPECT_TRUE(fr.AckPresent);
      EXPECT_FALSE(fr.EnhancementPresent);
      EXPECT_EQ(fr.FragPresent, want[i].frag) << i;
      EXPECT_EQ(fr.FragOffset, want[i].offset) << i;
      EXPECT_EQ(fr.Data.size(), want[i].len) << i;
      joined.insert(joined.end(), fr.Data.begin(), fr.Data.end());
    }
    EXPECT_EQ(joined, msg);
  }
}

TEST(DatagramFlowTest, MessagesOverTheOffsetFieldAreRefused) {
  FlowFixture f;
  // One byte more than 51 pieces of 1300 can carry; it would need a 52nd piece at offset 66,300.
  const auto big = Message(66301);
  IOResult r = f.flow.Write(big);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "datagram flow 5: message of 66301 bytes is longer than 66300 bytes");
  EXPECT_TRUE(f.session.Drain().empty());
  // Nothing was counted and no number was used.
  EXPECT_EQ(f.flow.GetCounters().writeReqCnt, 0u);
  f.flow.Write(Message(10));
  EXPECT_EQ(f.session.Drain().at(0)->SeqNum, 1u);
}

TEST(DatagramFlowTest, SequenceNumbersAndTheEndMarker) {
  FlowFixture f;
  for (int i = 0; i < 3; ++i) f.flow.Write(Message(100));
  EXPECT_FALSE(f.flow.Close());
  auto frames = f.session.Drain();
  ASSERT_EQ(frames.size(), 4u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i]->SeqNum, i + 1);
  const auto& m = *frames[3];
  // The marker uses up a sequence number like a message does: 4 after three writes.
  EXPECT_EQ(m.SeqNum, 4u);
  // A frame with neither a data length nor data is what marks the end;
  // ThePeersEndMarkerEndsReading feeds the same shape in from the other side.
  EXPECT_FALSE(m.DataLenPresent);
  EXPECT_FALSE(m.AckPresent);
  EXPECT_FALSE(m.EnhancementPresent);
  EXPECT_FALSE(m.FragPresent);
  EXPECT_TRUE(m.Data.empty());
  // After Close: writes end, reads end.
  EXPECT_TRUE(f.flow.Write(Message(1)).err.IsEOF());
  uint8_t buf[10];
  EXPECT_TRUE(f.flow.Read(buf).err.IsEOF());
  EXPECT_TRUE(f.flow.Finished());
}

TEST(DatagramFlowTest, FlagsFollowTheModes) {
  FlowFixture red({.redundant = true, .enableEnhancedDatagram = true});
  // 2000 bytes make two pieces, so the flags are checked on a first and on a last piece. Both are
  // the reverse of what a flow with default options sends.
  red.flow.Write(Message(2000));
  for (const auto& fr : red.session.Drain()) {
    EXPECT_FALSE(fr->AckPresent);
    EXPECT_TRUE(fr->EnhancementPresent);
  }
}

TEST(DatagramFlowTest, TheFrameIsQueuedBeforeTheLoopIsWoken) {
  FlowFixture f;
  f.flow.Write(Message(3000));
  f.flow.Close();
  // 3000 bytes make pieces of 1300, 1300 and 400, and Close adds the marker: four frames, with one
  // wake-up each.
  EXPECT_EQ(f.session.Wakeups(), 4);
  EXPECT_EQ(f.session.WakeupsOnEmpty(), 0);
}

TEST(DatagramFlowTest, AFullQueueDropsTheRestOfTheMessage) {
  FlowFixture f({}, 2);
  f.flow.Write(Message(10));  // one slot left
  // 4000 bytes need four pieces, but only the first finds a slot. The caller still sees the full
  // length and no error, because datagrams may be lost; the loss shows only in writeReqDrop, which
  // rises by one for the message and not by three for its missing pieces.
  IOResult r = f.flow.Write(Message(4000));
  EXPECT_EQ(r.n, 4000u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(f.flow.GetCounters().writeReqDrop, 1u);
  auto frames = f.session.Drain();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->FragOffset, 0u);  // no later piece of the message
  // With room again the next message goes whole.
  f.flow.Write(Message(2000));
  // Two pieces fill the capacity of two exactly, so nothing is dropped and the counter stays at 1.
  EXPECT_EQ(f.session.Drain().size(), 2u);
  EXPECT_EQ(f.flow.GetCounters().writeReqDrop, 1u);
}

// A frame that is a complete message by itself: no fragment flag and no offset are set.
// DataLenPresent is set because the end marker is the frame that comes without it.
wire::DatagramFlowFrame Whole(uint32_t seq, std::vector<uint8_t> data) {
  wire::DatagramFlowFrame fr;
  fr.FlowID = 5;
  fr.SeqNum = seq;
  fr.DataLenPresent = true;
  fr.Data = std::move(data);
  return fr;
}

TEST(DatagramFlowTest, ReadsOneMessageAtATime) {
  FlowFixture f;
  ASSERT_FALSE(f.flow.AddDatagramFlowFrame(Whole(1, Message(1200, 1)), {}, 0));
  ASSERT_FALSE(f.flow.AddDatagramFlowFrame(Whole(2, Message(5, 2)), {}, 0));
  std::vector<uint8_t> buf(1000);
  IOResult r = f.flow.Read(buf);
  // A short buffer cuts the message: 1000 of 1200 bytes are returned without an error, and the
  // next read starts at the second message instead of the missing 200 bytes.
  EXPECT_EQ(r.n, 1000u);  // the rest of that message is gone
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), Message(1200, 1).begin()));
  r = f.flow.Read(buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), Message(5, 2));
  // The counter takes messages at full length, 1200 + 5, including the 200 bytes that did not fit
  // the buffer.
  EXPECT_EQ(f.flow.GetCounters().readBytes, 1205u);
}

TEST(DatagramFlowTest, ThePeersEndMarkerEndsReading) {
  FlowFixture f;
  wire::DatagramFlowFrame marker;
  marker.FlowID = 5;
  // Numbers 1 and 2 never arrived; the marker ends reading without waiting for them.
  marker.SeqNum = 3;
  ASSERT_FALSE(f.flow.AddDatagramFlowFrame(std::move(marker), {}, 0));
  uint8_t buf[4];
  EXPECT_TRUE(f.flow.Read(buf).err.IsEOF());
  // The end is a lasting state: a second read gets it again and does not block.
  EXPECT_TRUE(f.flow.Read(buf).err.IsEOF());
  EXPECT_FALSE(f.flow.Finished());  // until closed here too
  f.flow.Close();
  EXPECT_TRUE(f.flow.Finished());
}

TEST(DatagramFlowTest, CloseDropsQueuedMessages) {
  FlowFixture f;
  f.flow.AddDatagramFlowFrame(Whole(1, Message(10)), {}, 0);
  f.flow.Close();
  uint8_t buf[16];
  // The message was complete and ready to read, yet after a local Close the reader gets the end
  // and not the data.
  EXPECT_TRUE(f.flow.Read(buf).err.IsEOF());
}

TEST(DatagramFlowTest, CancelEndsBothSidesWithTheSessionError) {
  FlowFixture f;
  const base::Error e = base::Error::New("session gone");
  // The reader may already be blocked when Cancel runs or may only start afterwards; both orders
  // have to give the same error.
  std::thread reader([&] {
    uint8_t buf[4];
    EXPECT_TRUE(f.flow.Read(buf).err.Same(e));
  });
  f.flow.Cancel(e);
  reader.join();
  EXPECT_TRUE(f.flow.Write(Message(3)).err.Same(e));
  EXPECT_TRUE(f.flow.Finished());
  EXPECT_TRUE(f.flow.Context()->IsDone());
  EXPECT_TRUE(f.session.Drain().empty());  // no marker
}

TEST(DatagramFlowTest, Deadlines) {
  FlowFixture f;
  // A deadline equal to the current time already counts as passed, so the write fails without
  // sending anything.
  f.flow.SetWriteDeadline(f.clock.Now());
  IOResult w = f.flow.Write(Message(3));
  EXPECT_TRUE(w.err.Same(DeadlineError()));
  EXPECT_EQ(w.n, 0u);

  f.flow.SetReadDeadline(f.clock.Now() + base::kSecond);
  // Taken before the reader starts, so that a higher count later shows its read waiting on the
  // clock. Advancing earlier could let the read find its deadline already passed, and the wake-up
  // of a blocked read would go untested.
  const size_t pending = f.clock.Pending();
  std::thread reader([&] {
    uint8_t buf[4];
    IOResult r = f.flow.Read(buf);
    EXPECT_TRUE(r.err.Same(DeadlineError()));
  });
  ASSERT_TRUE(test_tools::Eventually([&] { return f.clock.Pending() > pending; }));
  f.clock.Advance(base::kSecond);
  reader.join();

  // A message that arrives wakes a blocked reader.
  f.flow.SetReadDeadline({});
  // The deadline had to be cleared first: the old one has passed and would end this read with
  // DeadlineError before the message came.
  std::thread reader2([&] {
    uint8_t buf[4];
    EXPECT_EQ(f.flow.Read(buf).n, 3u);
  });
  f.flow.AddDatagramFlowFrame(Whole(1, Message(3)), {}, 0);
  reader2.join();
}

TEST(DatagramFlowTest, TimestampedMessagesWaitForTheirReleaseTime) {
  FlowFixture f({.enableEnhancedDatagram = true});
  auto fr = Whole(1, Message(8));
  fr.EnhancementPresent = true;
  fr.Timestamp = 77;
  const base::Time t0 = f.clock.Now();
  ASSERT_FALSE(f.flow.AddDatagramFlowFrame(std::move(fr), t0, 35));
  ASSERT_TRUE(f.flow.TimingDeadline().has_value());
  // The release time is the arrival time plus the delay given with the frame, 35 ms; the frame's
  // own timestamp of 77 plays no part in it here.
  EXPECT_EQ(*f.flow.TimingDeadline(), t0 + base::Duration::Milliseconds(35));
  // One millisecond early, so the message has to stay in the timing queue. The time is passed in,
  // and the clock itself remains at t0.
  f.flow.OnTimer(t0 + base::Duration::Milliseconds(34));
  f.flow.SetReadDeadline(t0);  // a read now must not find it yet
  uint8_t buf[8];
  EXPECT_TRUE(f.flow.Read(buf).err.Same(DeadlineError()));
  f.flow.OnTimer(t0 + base::Duration::Milliseconds(35));
  f.flow.SetReadDeadline({});
  EXPECT_EQ(f.flow.Read(buf).n, 8u);
  // With its only message released the flow asks for no further timer.
  EXPECT_FALSE(f.flow.TimingDeadline().has_value());
}

TEST(DatagramFlowTest, PerPathByteCounters) {
  FlowFixture f({.enablePathStats = true});
  f.flow.UpdatePathStats(1, 100, 0);
  // The arguments are path, received bytes and sent bytes; the two calls add up in a single entry
  // for path 1.
  f.flow.UpdatePathStats(1, 0, 40);
  auto s = f.flow.GetPathStats();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[1].TotalRxBytes, 100u);
  EXPECT_EQ(s[1].TotalTxBytes, 40u);
  // The second snapshot gives 100 as the earlier total, which is the value the first one returned.
  EXPECT_EQ(f.flow.GetPathStats()[1].LastTotalRxBytes, 100u);
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

// Each message is filled with the low byte of its sequence number. AddTwoPieceMessage turns such a
// frame into a piece by setting its offset and fragment flag.
wire::DatagramFlowFrame WholeMessageFrame(uint32_t seq, size_t len, bool enhanced) {
  wire::DatagramFlowFrame f;
  f.FlowID = 5;
  f.SeqNum = seq;
  f.DataLenPresent = true;
  f.EnhancementPresent = enhanced;
  f.Data.assign(len, static_cast<uint8_t>(seq));
  return f;
}

// A 2600-byte message, in its two pieces, into the flow.
void AddTwoPieceMessage(DatagramFlowImpl& flow, uint32_t seq, base::Time at) {
  for (size_t k = 0; k < 2; ++k) {
    wire::DatagramFlowFrame f = WholeMessageFrame(seq, 1300, false);
    f.FragOffset = k * 1300;
    f.FragPresent = k == 0;
    // A fatal failure in a helper only returns from the helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(flow.AddDatagramFlowFrame(std::move(f), at, 0));
  }
}

// Whole messages nobody reads are held up to the flow's byte limit, in the receive queue
// (messages rebuilt from pieces) or in the timing queue (timestamped ones); the rest is
// dropped and counted, and reading gives the room back.
TEST(DatagramFlowTest, UnreadMessagesAreBoundedByBytes) {
  for (bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "timing queue" : "receive queue");
    auto budget = std::make_shared<DatagramReceiveBudget>(kDatagramSessionReceiveBytes);
    DatagramFlowImpl::Options o;
    o.enableEnhancedDatagram = enhanced;
    o.sessionBudget = budget;
    FlowFixture f(o);
    // A rebuilt message is charged for its whole 4096-byte buffer although it holds only 2600
    // bytes.
    const size_t perMessage = enhanced ? 1300 : 4096;  // a rebuilt message's pooled buffer
    // As many messages as the limit could hold without overhead, and 1000 more, so some must be
    // dropped.
    const uint32_t messages = kDatagramFlowUnreadBytes / perMessage + 1000;
    for (uint32_t seq = 1; seq <= messages; ++seq) {
      if (enhanced) {
        // Going over the limit is not an error: the frame is dropped and the call still succeeds.
        ASSERT_FALSE(
            f.flow.AddDatagramFlowFrame(WholeMessageFrame(seq, 1300, true), f.clock.Now(), 0));
      } else {
        ASSERT_NO_FATAL_FAILURE(AddTwoPieceMessage(f.flow, seq, f.clock.Now()));
      }
    }
    EXPECT_LE(f.flow.UnreadBytes(), kDatagramFlowUnreadBytes);
    // The lower bound shows that the flow really fills up: it stops within two messages, overhead
    // included, of its limit.
    EXPECT_GT(f.flow.UnreadBytes(),
              kDatagramFlowUnreadBytes - 2 * (perMessage + kDatagramHeldOverhead));
    EXPECT_EQ(budget->Used(), f.flow.UnreadBytes());
    const uint64_t dropped = f.flow.GetCounters().rcvDropFrames;
    EXPECT_GT(dropped, 0u);
    // Timestamped messages cannot be read until a timer run moves them to the receive queue; with
    // a delay of 0 they are due at once.
    if (enhanced) f.flow.OnTimer(f.clock.Now());
    std::vector<uint8_t> buf(4096);
    const IOResult r = f.flow.Read(buf);
    EXPECT_EQ(r.n, enhanced ? 1300u : 2600u);
    // Usage was at most the limit, so giving back one message's buffer and overhead brings it
    // below the limit less that buffer.
    EXPECT_LT(budget->Used(), kDatagramFlowUnreadBytes - perMessage);
    (void)f.flow.Close();
    // Close itself gives back the bytes of everything still queued, without waiting for the flow
    // to be destroyed.
    EXPECT_EQ(f.flow.UnreadBytes(), 0u);
    EXPECT_EQ(budget->Used(), 0u);
  }
}

// Flows of one session share its budget: one flow that is never read cannot take more than
// the session allows, and a flow destroyed with messages left gives its share back.
TEST(DatagramFlowTest, FlowsShareTheSessionBudget) {
  base::ManualClock clock;
  FakeDatagramSession session;
  // Room for one and a half full flows, so the two cannot both reach their own limit.
  auto budget = std::make_shared<DatagramReceiveBudget>(kDatagramFlowUnreadBytes * 3 / 2);
  DatagramFlowImpl::Options o;
  o.sessionBudget = budget;
  auto a = std::make_unique<DatagramFlowImpl>(session, 2, clock, o);
  auto b = std::make_unique<DatagramFlowImpl>(session, 4, clock, o);
  for (uint32_t seq = 1; seq <= kDatagramFlowUnreadBytes / 4096 + 1000; ++seq) {
    ASSERT_NO_FATAL_FAILURE(AddTwoPieceMessage(*a, seq, clock.Now()));
    ASSERT_NO_FATAL_FAILURE(AddTwoPieceMessage(*b, seq, clock.Now()));
  }
  EXPECT_LE(budget->Used(), budget->Limit());
  EXPECT_EQ(budget->Used(), a->UnreadBytes() + b->UnreadBytes());
  EXPECT_GT(a->GetCounters().rcvDropFrames + b->GetCounters().rcvDropFrames, 2 * 1000u);
  // Two flows held back only by their own limits would end closer to twice that limit; this gap
  // shows the shared budget at work.
  EXPECT_LT(a->UnreadBytes() + b->UnreadBytes(), 2 * kDatagramFlowUnreadBytes - 8 * 4096);
  // Neither flow was closed or read, so the destructors have to return the bytes.
  a.reset();
  b.reset();
  EXPECT_EQ(budget->Used(), 0u);
}

}  // namespace
}  // namespace quic
