#include "quic/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quic/deadline_error.h"
#include "quic/fake_flow_control_manager.h"

namespace quic {
namespace {

using protocol::ByteCount;

class StreamTestSession : public StreamSession {
 public:
  protocol::ConnectionID ConnectionID() const override { return 0x1234; }
  size_t PathCount() const override { return 1; }
  bool HasPath(protocol::PathID p) const override {
    std::lock_guard l(mu_);
    return p != gonePath_;
  }
  void OnHasStreamData(protocol::StreamID) override { hasData_.fetch_add(1); }
  void OnData() override { onData_.fetch_add(1); }
  void OnReset(protocol::StreamID id, ByteCount off) override {
    std::lock_guard l(mu_);
    resets_.push_back({id, off});
  }
  std::vector<std::pair<protocol::StreamID, ByteCount>> Resets() {
    std::lock_guard l(mu_);
    return resets_;
  }
  void SetGonePath(protocol::PathID p) {
    std::lock_guard l(mu_);
    gonePath_ = p;
  }
  std::atomic<int> hasData_{0}, onData_{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<protocol::StreamID, ByteCount>> resets_;
  protocol::PathID gonePath_ = 255;
};

std::vector<uint8_t> StreamPattern(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((from + i) * 7 + 3);
  return v;
}

wire::StreamFrame StreamTestFrame(ByteCount off, const std::vector<uint8_t>& data, bool fin = false) {
  wire::StreamFrame f;
  f.StreamID = 5;
  f.Offset = off;
  f.Data = data;
  f.FinBit = fin;
  return f;
}

// Waits (bounded) until another thread has parked in a timed wait on the clock.
void WaitParked(base::ManualClock& clock, size_t before) {
  for (int i = 0; i < 5000 && clock.Pending() <= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(clock.Pending(), before) << "the call never parked";
}

class StreamTest : public ::testing::Test {
 protected:
  base::Bytes Take(ByteCount max) {
    base::Bytes out;
    EXPECT_TRUE(s_.GetDataForWriting(1, s_.GetStreamFrameOffset(1), 1, max, out));
    return out;
  }
  // A far deadline, so a blocked call shows up in the clock's pending list.
  void FarDeadlines() { s_.SetDeadline(clock_.Now() + base::Duration::Seconds(3600)); }

  base::ManualClock clock_;
  StreamTestSession sess_;
  FakeFlowControlManager fc_;
  StreamImpl s_{sess_, 5, fc_, clock_};
};

TEST_F(StreamTest, SmallWritesCoalesceAndReturnAtOnce) {
  auto data = StreamPattern(1500);
  EXPECT_EQ(s_.Write({data.data(), 500}).n, 500u);
  EXPECT_EQ(s_.Write({data.data() + 500, 500}).n, 500u);
  EXPECT_EQ(s_.LenOfDataForWriting(1, 0).first, 1000u);
  FarDeadlines();
  const size_t before = clock_.Pending();
  IOResult third;
  base::Task t = base::Spawn("w", [&] { third = s_.Write({data.data() + 1000, 500}); });
  WaitParked(clock_, before);
  base::Bytes first = Take(1452);  // the coalesced 1000 leave; the writer may coalesce now
  t.Join();
  EXPECT_EQ(third.n, 500u);
  EXPECT_TRUE(third.err.ok());
  base::Bytes second = Take(1452);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, data);
  EXPECT_EQ(s_.GetStreamFrameOffset(1), 1500u);
}

TEST_F(StreamTest, LargeWriteBlocksUntilTheRestFitsTheCoalescingFrame) {
  auto data = StreamPattern(10000);
  FarDeadlines();
  std::atomic<bool> done{false};
  IOResult r;
  base::Task t = base::Spawn("w", [&] {
    r = s_.Write(data);
    done = true;
  });
  base::Bytes got;
  // The framer takes 1000 at a time; the write must still be blocked while more than 1452
  // bytes of it are left.
  while (!done) {
    if (s_.LenOfDataForWriting(1, 0).first == 0) {
      std::this_thread::yield();
      continue;
    }
    const ByteCount left = data.size() - got.size();
    if (left > 1452 + 1000) {
      EXPECT_FALSE(done.load());
    }
    base::Bytes b = Take(1000);
    got.insert(got.end(), b.begin(), b.end());
  }
  t.Join();
  EXPECT_EQ(r.n, data.size());
  while (s_.LenOfDataForWriting(1, 0).first > 0) {
    base::Bytes b = Take(1000);
    got.insert(got.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got, data);
}

TEST_F(StreamTest, FramerSplitsTheCoalescingFrame) {
  auto data = StreamPattern(1400);
  ASSERT_EQ(s_.Write(data).n, 1400u);
  base::Bytes a = Take(1000);
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(s_.GetStreamFrameOffset(1), 1000u);
  EXPECT_EQ(s_.LenOfDataForWriting(1, 0).first, 400u);
  base::Bytes b = Take(1000);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, data);
  base::Bytes none;
  EXPECT_FALSE(s_.GetDataForWriting(1, 1400, 1, 1000, none));
}

TEST_F(StreamTest, WriteDeadline) {
  // Data that fits the coalescing frame goes in although the deadline has passed.
  s_.SetWriteDeadline(clock_.Now());
  auto small = StreamPattern(100);
  EXPECT_EQ(s_.Write(small).n, 100u);
  auto big = StreamPattern(5000, 100);
  IOResult r = s_.Write(big);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Same(DeadlineError()));
  EXPECT_EQ(r.err.Text(), "deadline exceeded");
  EXPECT_TRUE(IsTimeout(r.err));
  EXPECT_TRUE(IsTemporary(r.err));
}

TEST_F(StreamTest, WritePastItsDeadlineReportsTheBytesAlreadyTaken) {
  s_.SetWriteDeadline(clock_.Now() + base::Duration::Seconds(1));
  auto big = StreamPattern(5000);
  const size_t before = clock_.Pending();
  IOResult r;
  base::Task t = base::Spawn("w", [&] { r = s_.Write(big); });
  WaitParked(clock_, before);
  base::Bytes a = Take(1000);
  base::Bytes b = Take(1000);
  clock_.Advance(base::Duration::Seconds(1));
  t.Join();
  EXPECT_EQ(r.n, 2000u);
  EXPECT_TRUE(r.err.Same(DeadlineError()));
  // The rest is abandoned: nothing more is offered, and the next write continues at 2000.
  EXPECT_EQ(s_.LenOfDataForWriting(1, 0).first, 0u);
  s_.SetWriteDeadline(base::Time());
  auto next = StreamPattern(10, 2000);
  EXPECT_EQ(s_.Write(next).n, 10u);
  EXPECT_EQ(s_.GetStreamFrameOffset(1), 2000u);
}

TEST_F(StreamTest, ReadDeadline) {
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(0, StreamPattern(10))).ok());
  s_.SetReadDeadline(clock_.Now());
  uint8_t buf[20];
  IOResult r = s_.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Same(DeadlineError()));
  // A blocked read ends at its deadline.
  s_.SetReadDeadline(base::Time());
  EXPECT_EQ(s_.Read(buf).n, 10u);
  s_.SetReadDeadline(clock_.Now() + base::Duration::Milliseconds(50));
  const size_t before = clock_.Pending();
  base::Task t = base::Spawn("r", [&] { r = s_.Read(buf); });
  WaitParked(clock_, before);
  clock_.Advance(base::Duration::Milliseconds(50));
  t.Join();
  EXPECT_TRUE(r.err.Same(DeadlineError()));
}

TEST_F(StreamTest, ReadsInOrderAcrossFramesAndEndsAtTheFin) {
  auto data = StreamPattern(300);
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(200, {data.begin() + 200, data.end()}, true)).ok());
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(0, {data.begin(), data.begin() + 150})).ok());
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(100, {data.begin() + 100, data.begin() + 200})).ok());
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(0, {data.begin(), data.begin() + 50})).ok());  // duplicate
  std::vector<uint8_t> got(400);
  IOResult r = s_.Read({got.data(), 120});
  EXPECT_EQ(r.n, 120u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(sess_.onData_.load(), 1);
  r = s_.Read({got.data() + 120, 280});
  EXPECT_EQ(r.n, 180u);
  EXPECT_TRUE(r.err.IsEOF());
  // The session hears once per call that read bytes, however many frames it spanned.
  EXPECT_EQ(sess_.onData_.load(), 2);
  got.resize(300);
  EXPECT_EQ(got, data);
  EXPECT_TRUE(s_.Read(got).err.IsEOF());
  EXPECT_EQ(sess_.onData_.load(), 2);
  EXPECT_EQ(fc_.Get(5).read, 300u);
}

// A read wakes the loop only for a pass with work: a window update due, or the end reached.
TEST_F(StreamTest, ReadWakesTheLoopOnlyForADueUpdateOrTheEnd) {
  const struct {
    bool updateDue;
    bool fin;
    int wakes;
  } cases[] = {{true, false, 1}, {false, false, 0}, {false, true, 1}, {true, true, 1}};
  for (const auto& c : cases) {
    StreamTestSession sess;
    FakeFlowControlManager fc;
    StreamImpl s(sess, 5, fc, clock_);
    fc.SetUpdateDue(c.updateDue);
    auto data = StreamPattern(100);
    ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(0, {data.begin(), data.begin() + 60})).ok());
    ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(60, {data.begin() + 60, data.end()}, c.fin)).ok());
    std::vector<uint8_t> got(100);
    IOResult r = s.Read(got);
    EXPECT_EQ(r.n, 100u);
    EXPECT_EQ(r.err.IsEOF(), c.fin);
    EXPECT_EQ(got, data);
    EXPECT_EQ(sess.onData_.load(), c.wakes) << c.updateDue << c.fin;
    EXPECT_EQ(fc.Get(5).read, 100u);
  }
}

// Reads of any size over many frames: every byte once, in order, and flow control told each.
TEST_F(StreamTest, ReadsOfAnySizeAcrossManyFrames) {
  constexpr size_t kFrames = 100, kLen = 1000;
  const auto data = StreamPattern(kFrames * kLen);
  for (size_t bufSize : {size_t{1}, size_t{999}, size_t{1000}, size_t{32000}, size_t{32001},
                         size_t{50500}, size_t{200000}}) {
    SCOPED_TRACE(bufSize);
    StreamTestSession sess;
    FakeFlowControlManager fc;
    StreamImpl s(sess, 5, fc, clock_);
    for (size_t i = 0; i < kFrames; ++i) {
      const bool fin = i == kFrames - 1;
      ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(i * kLen, {data.begin() + i * kLen,
                                                    data.begin() + (i + 1) * kLen}, fin)).ok());
    }
    std::vector<uint8_t> got, buf(bufSize);
    base::Error end;
    for (size_t calls = 0; calls <= data.size() && !end; ++calls) {
      const IOResult r = s.Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      EXPECT_EQ(fc.Get(5).read, got.size());
      end = r.err;
    }
    EXPECT_TRUE(end.IsEOF()) << end.Text();
    EXPECT_EQ(got, data);
  }
}

// Flow control hears of the bytes between two holds of the stream lock, which is where a
// reset, a cancel, a deadline or the FIN can land in the middle of one long read.
class HookedFlowControl : public FakeFlowControlManager {
 public:
  std::function<void()> onFirstRead;
  ByteCount firstRead = 0;
  base::Error AddBytesRead(StreamID s, ByteCount n, bool& updateDue) override {
    base::Error e = FakeFlowControlManager::AddBytesRead(s, n, updateDue);
    if (onFirstRead) {
      firstRead = n;
      std::exchange(onFirstRead, nullptr)();
    }
    return e;
  }
};

TEST_F(StreamTest, EventsInTheMiddleOfALongRead) {
  constexpr size_t kFrames = 100, kLen = 1000, kAll = kFrames * kLen;
  const base::Error ended = base::Error::New("RST_STREAM received with code 3");
  enum class Then { kAllRead, kEof, kErr, kErrAfterAll };
  const struct {
    const char* name;
    std::function<void(StreamImpl&, base::ManualClock&)> event;
    Then then;
    bool countsAfterEvent;  // flow control hears of bytes read after the event
    std::string err;        // the error text of Then::kErr
  } cases[] = {
      {"nothing", [](StreamImpl&, base::ManualClock&) {}, Then::kAllRead, true, ""},
      {"fin", [](StreamImpl& s, base::ManualClock&) {
         ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(kAll, {}, true)).ok());
       }, Then::kEof, true, ""},
      {"local reset", [&](StreamImpl& s, base::ManualClock&) { s.Reset(ended); }, Then::kErr,
       true, ended.Text()},
      {"cancel", [&](StreamImpl& s, base::ManualClock&) { s.Cancel(ended); }, Then::kErr, true,
       ended.Text()},
      {"deadline", [](StreamImpl&, base::ManualClock& c) {
         c.Advance(base::Duration::Seconds(2));
       }, Then::kErr, true, DeadlineError().Text()},
      // Data that came before a peer reset stays readable; its bytes no longer count.
      {"peer reset", [&](StreamImpl& s, base::ManualClock&) { s.RegisterRemoteError(ended); },
       Then::kErrAfterAll, false, ""},
  };
  const auto data = StreamPattern(kAll);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    StreamTestSession sess;
    HookedFlowControl fc;
    StreamImpl s(sess, 5, fc, clock);
    for (size_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(i * kLen, {data.begin() + i * kLen,
                                                    data.begin() + (i + 1) * kLen})).ok());
    }
    s.SetReadDeadline(clock.Now() + base::Duration::Seconds(1));
    fc.onFirstRead = [&] { c.event(s, clock); };
    std::vector<uint8_t> buf(2 * kAll);
    const IOResult r = s.Read(buf);
    ASSERT_GT(fc.firstRead, 0u) << "the read never let go of the lock";
    ASSERT_LT(fc.firstRead, kAll) << "one hold took the whole read";
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r.n, data.begin()));
    switch (c.then) {
      case Then::kAllRead:
        EXPECT_EQ(r.n, kAll);
        EXPECT_TRUE(r.err.ok()) << r.err.Text();
        break;
      case Then::kEof:
        EXPECT_EQ(r.n, kAll);
        EXPECT_TRUE(r.err.IsEOF()) << r.err.Text();
        break;
      case Then::kErr:
        EXPECT_EQ(r.n, fc.firstRead);
        EXPECT_EQ(r.err.Text(), c.err) << "an event in the middle was missed";
        break;
      case Then::kErrAfterAll:
        EXPECT_EQ(r.n, kAll);
        EXPECT_EQ(r.err.Text(), ended.Text());
        break;
    }
    EXPECT_EQ(fc.Get(5).read, c.countsAfterEvent ? r.n : fc.firstRead);
    EXPECT_EQ(sess.onData_.load(), 1);
  }
}

// The dump's sorter figures follow the receive side: a hole, then everything read.
TEST_F(StreamTest, CountersShowTheFrameSorter) {
  auto data = StreamPattern(300);
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(200, {data.begin() + 200, data.end()}, true)).ok());
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(0, {data.begin(), data.begin() + 150})).ok());
  StreamImpl::Counters c = s_.GetCounters();
  EXPECT_EQ(c.sorterReadPos, 0u);
  EXPECT_EQ(c.sorterFrames, 3u);  // two frames and the end mark
  EXPECT_EQ(c.sorterGaps, 2u);    // 150-200 and past the end
  std::vector<uint8_t> got(400);
  ASSERT_EQ(s_.Read(got).n, 150u);
  c = s_.GetCounters();
  EXPECT_EQ(c.sorterReadPos, 150u);
  EXPECT_EQ(c.sorterFrames, 2u);
  EXPECT_EQ(c.readOffset, 150u);
}

TEST_F(StreamTest, EmptyFinFrameEndsTheStream) {
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(0, {}, true)).ok());
  uint8_t buf[4];
  for (int i = 0; i < 2; ++i) {
    IOResult r = s_.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.IsEOF());
  }
}

// The first copy of the last bytes came without the FIN and was read; a later copy of the
// same bytes carries it (a redundant sender frames the FIN on whichever path is next). The
// reader already waiting for more must get the end.
TEST_F(StreamTest, FinOnACopyOfReadDataWakesTheWaitingReader) {
  const struct {
    const char* name;
    ByteCount from;  // the copy starts here and ends at 100
  } cases[] = {{"the whole copy", 0}, {"the copy's tail", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamTestSession sess;
    FakeFlowControlManager fc;
    StreamImpl s(sess, 7, fc, clock_);
    auto data = StreamPattern(100);
    ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(0, data)).ok());
    uint8_t buf[200];
    ASSERT_EQ(s.Read(buf).n, 100u);
    s.SetReadDeadline(clock_.Now() + base::Duration::Seconds(3600));
    IOResult r;
    std::atomic<bool> done{false};
    const size_t before = clock_.Pending();
    base::Task t = base::Spawn("r", [&] {
      r = s.Read(buf);
      done = true;
    });
    WaitParked(clock_, before);
    ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(c.from, {data.begin() + c.from, data.end()}, true)).ok());
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load()) << "the reader slept through the FIN";
    if (!done) clock_.Advance(base::Duration::Seconds(3600));  // release it at its deadline
    t.Join();
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.IsEOF()) << r.err.Text();
  }
}

TEST_F(StreamTest, ReceiveSideErrors) {
  fc_.SetReceiveLimit(5, 100);
  EXPECT_EQ(s_.AddStreamFrame(StreamTestFrame(50, StreamPattern(51))).Text(), "flow control violation");
  EXPECT_EQ(s_.FrameQueueStatus().second, 0u);
  EXPECT_EQ(s_.AddStreamFrame(StreamTestFrame(0, {})).Text(), "Stream Data empty");
  s_.SetReadFinished();
  uint8_t buf[4];
  EXPECT_TRUE(s_.Read(buf).err.IsEOF());
}

TEST_F(StreamTest, WriteAfterCloseAndFin) {
  ASSERT_EQ(s_.Write(StreamPattern(10)).n, 10u);
  EXPECT_FALSE(s_.ShouldSendFin());
  s_.Close();
  EXPECT_TRUE(s_.Context()->IsDone());
  EXPECT_EQ(s_.Write(StreamPattern(10)).err.Text(), "write on closed stream 5");
  EXPECT_FALSE(s_.ShouldSendFin());  // the data goes first
  Take(100);
  EXPECT_TRUE(s_.ShouldSendFin());
  s_.SentFin();
  EXPECT_FALSE(s_.ShouldSendFin());
}

TEST_F(StreamTest, ResetRule) {
  struct Case {
    const char* name;
    bool closeAndSendFin;
    bool local;  // Reset, else a peer reset
    bool expectRst;
  };
  for (const Case& c : {Case{"reset before the FIN", false, true, true},
                        Case{"reset after the FIN went out", true, true, false},
                        Case{"peer reset before the FIN", false, false, true},
                        Case{"peer reset after the FIN went out", true, false, false}}) {
    SCOPED_TRACE(c.name);
    StreamTestSession sess;
    StreamImpl s(sess, 7, fc_, clock_);
    ASSERT_EQ(s.Write(StreamPattern(300)).n, 300u);
    base::Bytes out;
    ASSERT_TRUE(s.GetDataForWriting(1, 0, 1, 200, out));
    if (c.closeAndSendFin) {
      s.Close();
      ASSERT_TRUE(s.GetDataForWriting(1, 200, 2, 200, out));
      ASSERT_TRUE(s.ShouldSendFin());
      s.SentFin();
    }
    base::Error e = base::Error::New("boom");
    if (c.local) {
      s.Reset(e);
      s.Reset(base::Error::New("again"));
    } else {
      s.RegisterRemoteError(e);
    }
    std::vector<std::pair<protocol::StreamID, ByteCount>> want;
    if (c.expectRst) want.push_back({7, 200});
    EXPECT_EQ(sess.Resets(), want);
    EXPECT_TRUE(s.Context()->IsDone());
    EXPECT_EQ(s.Write(StreamPattern(1)).err.Text(), "boom");
    // A peer reset of a stream whose FIN went out finishes it without a RST_STREAM.
    if (!c.local && c.closeAndSendFin) {
      EXPECT_TRUE(s.Finished());
    }
  }
}

// Every way the stream can end wakes a reader and a writer blocked on the other side.
TEST_F(StreamTest, EndingWakesBlockedReaderAndWriter) {
  enum class How { kReset, kCancel, kPeerReset };
  for (How how : {How::kReset, How::kCancel, How::kPeerReset}) {
    SCOPED_TRACE(static_cast<int>(how));
    StreamTestSession sess;
    StreamImpl s(sess, 9, fc_, clock_);
    ASSERT_TRUE(s.AddStreamFrame(StreamTestFrame(0, StreamPattern(10))).ok());
    IOResult rr, wr;
    uint8_t buf[64];
    ASSERT_EQ(s.Read(buf).n, 10u);  // the data that came before is consumed
    base::Task reader = base::Spawn("r", [&] { rr = s.Read(buf); });
    auto big = StreamPattern(5000);
    base::Task writer = base::Spawn("w", [&] { wr = s.Write(big); });
    // Let the writer hand over a piece so it is parked with bytes in flight.
    for (int i = 0; i < 5000 && s.LenOfDataForWriting(1, 0).first == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    base::Bytes out;
    ASSERT_TRUE(s.GetDataForWriting(1, 0, 1, 1000, out));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    base::Error e = base::Error::New("RST_STREAM received with code 7");
    switch (how) {
      case How::kReset: s.Reset(e); break;
      case How::kCancel: s.Cancel(e); break;
      case How::kPeerReset: s.RegisterRemoteError(e); break;
    }
    reader.Join();
    writer.Join();
    EXPECT_EQ(rr.n, 0u);
    EXPECT_EQ(rr.err.Text(), e.Text());
    EXPECT_EQ(wr.n, 1000u);
    EXPECT_EQ(wr.err.Text(), e.Text());
  }
}

TEST_F(StreamTest, PeerResetLeavesEarlierDataReadable) {
  ASSERT_TRUE(s_.AddStreamFrame(StreamTestFrame(0, StreamPattern(100))).ok());
  s_.RegisterRemoteError(base::Error::New("RST_STREAM received with code 1"));
  uint8_t buf[60];
  IOResult r = s_.Read(buf);
  EXPECT_EQ(r.n, 60u);
  EXPECT_TRUE(r.err.ok());
  r = s_.Read(buf);
  EXPECT_EQ(r.n, 40u);
  EXPECT_EQ(r.err.Text(), "RST_STREAM received with code 1");
  r = s_.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "RST_STREAM received with code 1");
}

// Streams of one session sharing a budget of holes; each stream is given one-byte frames, the
// first in order and the rest each behind a hole of its own.
struct GapBudgetStreams {
  explicit GapBudgetStreams(size_t limit) : budget(std::make_shared<SharedGapBudget>(limit)) {}
  std::shared_ptr<StreamImpl> Open(protocol::StreamID id) {
    StreamImpl::Options o;
    o.gapBudget = budget;
    return std::make_shared<StreamImpl>(sess, id, fc, clock, o);
  }
  // Frame `i` of the pattern: offset 0, then 2, 4, ...: from the second on, a hole each.
  static wire::StreamFrame Tiny(size_t i) {
    return StreamTestFrame(i == 0 ? 0 : 2 * i, StreamPattern(1, i == 0 ? 0 : 2 * i));
  }
  base::ManualClock clock;
  StreamTestSession sess;
  FakeFlowControlManager fc;
  std::shared_ptr<SharedGapBudget> budget;
};

TEST(StreamGapBudgetTest, EveryWayAStreamEndsGivesItsHolesBack) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<StreamImpl>&)> end;
    bool inOrderReadable;  // what came in order is still read after the end
  };
  const std::vector<Case> cases = {
      {"local reset", [](auto& s) { s->Reset(base::Error::New("reset")); }, false},
      {"session close", [](auto& s) { s->Cancel(base::Error::New("closed")); }, false},
      {"taken out of the session", [](auto& s) { s->Removed(); }, true},
      {"destroyed", [](auto& s) { s.reset(); }, false},
  };
  constexpr size_t kLimit = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GapBudgetStreams g(kLimit);
    auto full = g.Open(5);
    auto other = g.Open(7);
    for (size_t i = 0; i <= kLimit; ++i) ASSERT_TRUE(full->AddStreamFrame(g.Tiny(i)).ok()) << i;
    EXPECT_EQ(full->ChargedGaps(), kLimit);
    ASSERT_TRUE(other->AddStreamFrame(g.Tiny(0)).ok()) << "in order needs no hole";
    // Refused as a stream's own gap limit refuses, so the session closes the same way.
    EXPECT_TRUE(other->AddStreamFrame(g.Tiny(1)).Same(ErrTooManyGaps()));
    EXPECT_EQ(other->FrameQueueStatus().second, 1u);

    c.end(full);
    EXPECT_EQ(g.budget->Used(), 0u);
    if (full) {
      EXPECT_EQ(full->ChargedGaps(), 0u);
    }
    // The refused frame's hole and the new one.
    EXPECT_TRUE(other->AddStreamFrame(g.Tiny(2)).ok());
    EXPECT_EQ(g.budget->Used(), 2u);
    if (c.inOrderReadable) {
      uint8_t buf[8];
      IOResult r = full->Read(buf);
      EXPECT_EQ(r.n, 1u);
      EXPECT_TRUE(r.err.ok());
      EXPECT_EQ(buf[0], StreamPattern(1)[0]);
    }
  }
}

// After the peer's reset a late frame may still fill a hole before the reader ends: the holes
// are kept, and what fills them is read.
TEST(StreamGapBudgetTest, PeerResetKeepsWhatALateFrameCanStillFill) {
  GapBudgetStreams g(10);
  auto s = g.Open(5);
  ASSERT_TRUE(s->AddStreamFrame(g.Tiny(0)).ok());
  ASSERT_TRUE(s->AddStreamFrame(g.Tiny(1)).ok());
  s->RegisterRemoteError(base::Error::New("RST_STREAM received with code 1"));
  EXPECT_EQ(s->ChargedGaps(), 1u);
  ASSERT_TRUE(s->AddStreamFrame(StreamTestFrame(1, StreamPattern(1, 1))).ok());
  EXPECT_EQ(g.budget->Used(), 0u);
  uint8_t buf[8];
  IOResult r = s->Read(buf);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), StreamPattern(3));
}

// The receive path fills streams behind holes past the budget while application tasks reset,
// cancel and let go of streams: the budget is never passed and every hole comes back.
TEST(StreamGapBudgetTest, ChargesAndReleasesFromManyTasksAddUp) {
  constexpr size_t kLimit = 300;
  constexpr size_t kStreams = 12;
  constexpr size_t kFrames = 100;
  GapBudgetStreams g(kLimit);
  // The receive tasks find streams as the session does, and may be the last to let one go.
  std::vector<std::shared_ptr<StreamImpl>> kept, ended;
  std::vector<std::weak_ptr<StreamImpl>> all;
  for (size_t k = 0; k < kStreams; ++k) {
    auto s = g.Open(static_cast<protocol::StreamID>(5 + 2 * k));
    all.push_back(s);
    (k % 2 == 0 ? kept : ended).push_back(std::move(s));
  }
  std::atomic<bool> passed{false};
  std::atomic<size_t> refused{0};
  // Two receive tasks on streams of their own, as a socket reader and the loop may be.
  auto receive = [&](size_t from) {
    for (size_t i = 0; i < kFrames; ++i) {
      for (size_t k = from; k < kStreams; k += 2) {
        std::shared_ptr<StreamImpl> s = all[k].lock();
        if (!s) continue;
        if (!s->AddStreamFrame(g.Tiny(i)).ok()) refused.fetch_add(1);
        if (g.budget->Used() > kLimit) passed = true;
      }
    }
  };
  std::thread r0(receive, 0), r1(receive, 1);
  std::thread app([&] {
    for (size_t k = 0; k < ended.size(); ++k) {
      std::this_thread::yield();
      if (k % 3 == 0) ended[k]->Reset(base::Error::New("reset"));
      if (k % 3 == 1) ended[k]->Cancel(base::Error::New("closed"));
      if (k % 3 == 2) ended[k]->Removed();
      ended[k].reset();
    }
  });
  r0.join();
  r1.join();
  app.join();
  EXPECT_FALSE(passed.load());
  EXPECT_GT(refused.load(), 0u) << "the pattern asks for more than the budget";
  size_t charged = 0;
  for (auto& s : kept) charged += s->ChargedGaps();
  EXPECT_EQ(g.budget->Used(), charged);
  kept.clear();
  EXPECT_EQ(g.budget->Used(), 0u);
}

TEST_F(StreamTest, CloseTellsTheFramerAndLeavesABlockedWriterRunning) {
  FarDeadlines();
  auto big = StreamPattern(3000);
  const size_t before = clock_.Pending();
  IOResult r;
  base::Task t = base::Spawn("w", [&] { r = s_.Write(big); });
  WaitParked(clock_, before);
  const int notified = sess_.hasData_.load();
  s_.Close();
  EXPECT_EQ(sess_.hasData_.load(), notified + 1);
  Take(2000);
  t.Join();
  EXPECT_EQ(r.n, 3000u);
  Take(1452);
  EXPECT_TRUE(s_.ShouldSendFin());
}

TEST_F(StreamTest, PathStats) {
  StreamTestSession sess;
  StreamImpl s(sess, 11, fc_, clock_, StreamImpl::Options{.enablePathStats = true});
  s.UpdatePathStats(1, 100, 0);
  s.UpdatePathStats(3, 0, 50);
  auto first = s.GetPathStats();
  auto second = s.GetPathStats();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].TotalRxBytes, 100u);
  EXPECT_EQ(second[1].LastTotalRxBytes, 100u);
  EXPECT_EQ(second[3].LastTotalTxBytes, 50u);
  EXPECT_EQ(first[1].LastTotalRxBytes, 0u);
  sess.SetGonePath(3);
  auto third = s.GetPathStats();
  EXPECT_EQ(third.count(3), 0u);
  EXPECT_EQ(third.count(1), 1u);
  // Off by default: nothing is ever counted.
  s_.UpdatePathStats(1, 5, 5);
  EXPECT_TRUE(s_.GetPathStats().empty());
}

// A writer, a framer that cuts, duplicates and reorders frames into a second stream, and a
// reader, all on their own threads: the bytes arrive whole and in order, and the FIN ends it.
TEST(StreamPipeTest, BytesCrossThreadsIntact) {
  base::ManualClock clock;
  StreamTestSession sa, sb;
  FakeFlowControlManager fa, fb;
  StreamImpl tx(sa, 5, fa, clock), rx(sb, 5, fb, clock);
  const auto data = StreamPattern(300000);
  base::Task writer = base::Spawn("w", [&] {
    std::mt19937 rng(1);
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(data.size() - off, 1 + rng() % 4000);
      IOResult r = tx.Write({data.data() + off, n});
      ASSERT_TRUE(r.err.ok());
      off += r.n;
    }
    tx.Close();
  });
  std::vector<uint8_t> got;
  base::Task reader = base::Spawn("r", [&] {
    std::vector<uint8_t> buf(3000);
    for (;;) {
      IOResult r = rx.Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) {
        EXPECT_TRUE(r.err.IsEOF()) << r.err.Text();
        return;
      }
    }
  });
  std::mt19937 rng(2);
  std::vector<wire::StreamFrame> held;
  bool fin = false;
  for (int round = 0; round < 10000000 && !fin; ++round) {
    const ByteCount off = tx.GetStreamFrameOffset(1);
    wire::StreamFrame f;
    f.StreamID = 5;
    f.Offset = off;
    if (tx.LenOfDataForWriting(1, 0).first > 0) {
      ASSERT_TRUE(tx.GetDataForWriting(1, off, round, 100 + rng() % 1300, f.Data));
    } else if (tx.ShouldSendFin()) {
      tx.SentFin();
      f.FinBit = fin = true;
    } else {
      std::this_thread::yield();
      continue;
    }
    if (rng() % 4 == 0) held.push_back(f);  // a copy arrives again later
    if (rng() % 3 == 0 && !fin) {
      held.push_back(std::move(f));  // this one is late
    } else {
      ASSERT_TRUE(rx.AddStreamFrame(std::move(f)).ok());
    }
    if (held.size() > 8 || fin) {
      std::shuffle(held.begin(), held.end(), rng);
      for (auto& h : held) ASSERT_TRUE(rx.AddStreamFrame(std::move(h)).ok());
      held.clear();
    }
  }
  writer.Join();
  reader.Join();
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace quic
