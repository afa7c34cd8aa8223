#include "quic/redundant_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/task.h"
#include "quic/deadline_error.h"
#include "quic/fake_flow_control_manager.h"
#include "quic/stream.h"

namespace quic {
namespace {

using protocol::ByteCount;
using protocol::PacketNumber;
using protocol::PathID;

// The session as a redundant stream sees it: enabled paths with their carrying flag, which of
// them can send, and the resets the stream queues.
class FakeRedSession : public StreamSession, public RedundantPaths {
 public:
  explicit FakeRedSession(std::vector<RedundantPathEntry> paths) : paths_(std::move(paths)) {}
  protocol::ConnectionID ConnectionID() const override { return 0x42; }
  size_t PathCount() const override { return paths_.size(); }
  bool HasPath(PathID) const override { return true; }
  void OnHasStreamData(protocol::StreamID) override { hasData.fetch_add(1); }
  void OnData() override {}
  void OnReset(protocol::StreamID, ByteCount off) override { resets.push_back(off); }
  std::vector<RedundantPathEntry> RedundantWritePaths() const override { return paths_; }
  bool CheckStreamRedPath(PathID p) const override {
    std::lock_guard l(mu_);
    return blocked_.count(p) == 0;
  }
  void SetBlocked(PathID p, bool blocked) {
    std::lock_guard l(mu_);
    if (blocked) {
      blocked_.insert(p);
    } else {
      blocked_.erase(p);
    }
  }

  std::atomic<int> hasData{0};
  std::vector<ByteCount> resets;  // written by the test thread only

 private:
  std::vector<RedundantPathEntry> paths_;
  mutable std::mutex mu_;
  std::set<PathID> blocked_;
};

// What the peer receives: every byte offset must only ever carry one value.
class Receiver {
 public:
  void Add(ByteCount off, const base::Bytes& data) {
    for (size_t i = 0; i < data.size(); ++i) {
      auto [it, fresh] = bytes_.emplace(off + i, data[i]);
      if (!fresh && it->second != data[i]) {
        ADD_FAILURE() << "offset " << off + i << " carried " << int(it->second) << " and then "
                      << int(data[i]);
        return;
      }
    }
  }
  // Whether [0, n) arrived and equals `want`.
  bool Holds(const std::vector<uint8_t>& want) const {
    if (bytes_.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      auto it = bytes_.find(i);
      if (it == bytes_.end() || it->second != want[i]) return false;
    }
    return true;
  }
  size_t Size() const { return bytes_.size(); }

 private:
  std::map<ByteCount, uint8_t> bytes_;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

template <typename F>
void WaitUntil(F done, const char* what) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done()) << what;
}

class RedundantStreamTest : public ::testing::Test {
 protected:
  explicit RedundantStreamTest(std::vector<RedundantPathEntry> paths = {{0, true}, {1, true},
                                                                        {3, true}})
      : sess_(std::move(paths)) {}
  // A failed case must not leave the writer blocked for good.
  ~RedundantStreamTest() override {
    Abandon();
    writer_.Join();
  }

  // One framing step on a path, as the framer does it. Returns the data bytes taken.
  struct Pulled {
    ByteCount n = 0;
    bool fin = false;
  };
  Pulled Pull(PathID path, PacketNumber pn, ByteCount max, PacketNumber acked = 0) {
    Pulled r;
    if (!s_.RedundantPathWriteReady(path)) return r;
    const ByteCount off = s_.GetStreamFrameOffset(path);
    base::Bytes out;
    if (s_.LenOfDataForWriting(path, acked).first > 0 &&
        s_.GetDataForWriting(path, off, pn, max, out)) {
      recv_.Add(off, out);
      r.n = out.size();
    }
    if (s_.ShouldSendFin()) {
      s_.SentFin();
      r.fin = true;
      fins_.push_back({path, s_.GetStreamFrameOffset(path)});
    }
    return r;
  }
  // Starts a blocking write and waits until it is pending.
  void StartWrite(const std::vector<uint8_t>& data) {
    offsetBefore_ = s_.GetCounters().writeOffset;
    const int before = sess_.hasData.load();
    writer_ = base::Spawn("writer", [this, &data] { result_ = s_.Write(data); });
    WaitUntil([&] { return sess_.hasData.load() > before; }, "the write never started");
  }
  IOResult JoinWrite() {
    writer_.Join();
    return result_;
  }
  // The completion moves the write offset at once; the writer returns later.
  bool WriteDone() const { return s_.GetCounters().writeOffset != offsetBefore_; }
  void Abandon() { s_.SetWriteDeadline(clock_.Now()); }

  base::ManualClock clock_;
  FakeRedSession sess_;
  FakeFlowControlManager fc_;
  StreamImpl s_{sess_, 5, fc_, clock_, StreamImpl::Options{false, &sess_}};
  Receiver recv_;
  std::vector<std::pair<PathID, ByteCount>> fins_;
  base::Task writer_;
  IOResult result_;
  ByteCount offsetBefore_ = 0;
};

class SinglePathZero : public RedundantStreamTest {
 protected:
  SinglePathZero() : RedundantStreamTest({{0, true}}) {}
};

TEST_F(SinglePathZero, WriteCompletesAsSoonAsPathZeroTookIt) {
  auto data = Pattern(3000, 1);
  ASSERT_TRUE(s_.Redundant());
  EXPECT_FALSE(s_.RedundantPathWriteReady(0)) << "no path is ready before a write";
  StartWrite(data);
  EXPECT_EQ(Pull(0, 1, 1000).n, 1000u);
  EXPECT_EQ(Pull(0, 2, 1000).n, 1000u);
  EXPECT_FALSE(WriteDone());
  EXPECT_EQ(Pull(0, 3, 1400).n, 1000u);
  IOResult r = JoinWrite();
  EXPECT_EQ(r.n, 3000u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(recv_.Holds(data));
  EXPECT_EQ(s_.GetCounters().allPthWriteDoneCnt, 1u);
  EXPECT_EQ(s_.GetStreamFrameOffset(0), 3000u);
  EXPECT_FALSE(s_.RedundantPathWriteReady(0)) << "between writes the stream is skipped";
}

// Paths 1 and 3 carry a 3000-byte write; path 1 takes it whole in packet 10, path 3 half.
TEST_F(RedundantStreamTest, CompletionRule) {
  struct Case {
    const char* name;
    bool path3CanSend;
    PacketNumber acked;  // path 1's largest acknowledged packet at its next framing pass
    bool done;
    uint64_t early, block;
  };
  const Case cases[] = {
      {"copy acknowledged", true, 10, true, 1, 0},
      {"acknowledged beyond it", true, 12, true, 1, 0},
      {"not yet acknowledged, path 3 can send", true, 9, false, 0, 0},
      {"not yet acknowledged, path 3 cannot send", false, 9, true, 0, 1},
  };
  ByteCount offset = 0;
  PacketNumber pn3 = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = Pattern(3000, static_cast<uint8_t>(offset));
    const auto before = s_.GetCounters();
    StartWrite(data);
    EXPECT_EQ(s_.GetStreamFrameOffset(1), offset);
    EXPECT_EQ(Pull(1, 10, 3000).n, 3000u);
    EXPECT_EQ(Pull(3, pn3++, 1500).n, 1500u);
    sess_.SetBlocked(3, !c.path3CanSend);
    Pull(1, 11, 1400, c.acked);
    EXPECT_EQ(WriteDone(), c.done);
    if (!c.done) {
      // Path 3 finishing its copy completes the write: nobody owes data any more.
      EXPECT_EQ(Pull(3, pn3++, 1500).n, 1500u);
      EXPECT_EQ(s_.GetCounters().allPthWriteDoneCnt, before.allPthWriteDoneCnt + 1);
    }
    IOResult r = JoinWrite();
    EXPECT_EQ(r.n, 3000u);
    const auto after = s_.GetCounters();
    EXPECT_EQ(after.earlyWriteDoneCnt - before.earlyWriteDoneCnt, c.early);
    EXPECT_EQ(after.redPthBlockCnt - before.redPthBlockCnt, c.block);
    offset += 3000;
    // The rest of the old write never goes out on path 3: its next frame starts at the new
    // write offset.
    EXPECT_EQ(s_.GetStreamFrameOffset(3), offset);
    EXPECT_EQ(Pull(3, pn3++, 1500).n, 0u);
    sess_.SetBlocked(3, false);
  }
  std::vector<uint8_t> all;
  for (const Case& c : cases) {
    (void)c;
    auto d = Pattern(3000, static_cast<uint8_t>(all.size()));
    all.insert(all.end(), d.begin(), d.end());
  }
  EXPECT_TRUE(recv_.Holds(all));
}

TEST_F(RedundantStreamTest, PathJoiningDuringAWriteSendsItFromTheFirstByte) {
  auto data = Pattern(3000, 7);
  StartWrite(data);
  EXPECT_EQ(Pull(1, 1, 1000).n, 1000u);
  s_.AddRedWritePath(5);
  EXPECT_TRUE(s_.RedundantPathWriteReady(5));
  EXPECT_EQ(s_.GetStreamFrameOffset(5), 0u);
  EXPECT_EQ(Pull(5, 1, 3000).n, 3000u);
  EXPECT_EQ(Pull(3, 1, 3000).n, 3000u);
  // Path 1 still owes 2000 bytes and can send.
  EXPECT_FALSE(WriteDone());
  s_.DelRedWritePath(1);
  EXPECT_FALSE(s_.RedundantPathWriteReady(1));
  Pull(5, 2, 1400, 1);
  EXPECT_EQ(JoinWrite().n, 3000u);
  EXPECT_TRUE(recv_.Holds(data));
  EXPECT_EQ(s_.GetCounters().redPaths, (std::map<PathID, bool>{{0, true}, {3, true}, {5, true}}));
}

// A write abandoned at its deadline reports the most bytes any path took and the next write
// starts after them; before, it kept its offset and the next write's bytes went out at
// offsets the receiver already had with the old bytes.
TEST_F(RedundantStreamTest, AbandonedWriteAdvancesByTheMostAnyPathTook) {
  struct Case {
    const char* name;
    ByteCount path1, path3;
    bool removePath1;  // path 1 is cleaned up before the deadline
    ByteCount want;
  };
  const Case cases[] = {
      {"nothing taken", 0, 0, false, 0},
      {"path 1 ahead", 1000, 400, false, 1000},
      {"path 3 ahead", 300, 2200, false, 2200},
      {"the path that went furthest is gone", 2000, 500, true, 2000},
  };
  std::vector<uint8_t> stream;
  PacketNumber pn = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Pattern(3000, static_cast<uint8_t>(pn));
    StartWrite(first);
    if (c.path1 > 0) {
      EXPECT_EQ(Pull(1, pn++, c.path1).n, c.path1);
    }
    if (c.path3 > 0) {
      EXPECT_EQ(Pull(3, pn++, c.path3).n, c.path3);
    }
    if (c.removePath1) s_.DelRedWritePath(1);
    Abandon();
    IOResult r = JoinWrite();
    EXPECT_EQ(r.n, c.want);
    EXPECT_TRUE(r.err.Same(DeadlineError()));
    stream.insert(stream.end(), first.begin(), first.begin() + static_cast<ptrdiff_t>(r.n));
    if (c.removePath1) s_.AddRedWritePath(1);
    for (PathID p : {PathID(1), PathID(3)}) EXPECT_EQ(s_.GetStreamFrameOffset(p), stream.size());

    // The application goes on with other bytes.
    s_.SetWriteDeadline(base::Time());
    auto next = Pattern(800, static_cast<uint8_t>(pn + 100));
    StartWrite(next);
    EXPECT_EQ(Pull(1, pn++, 1400).n, 800u);
    EXPECT_EQ(Pull(3, pn++, 1400).n, 800u);
    EXPECT_EQ(JoinWrite().n, 800u);
    stream.insert(stream.end(), next.begin(), next.end());
  }
  EXPECT_TRUE(recv_.Holds(stream));
}

// The final offset of a RST_STREAM is the highest offset written, not the sum of every path's
// copies; the peer checks it against what it received and its window.
TEST_F(RedundantStreamTest, ResetCarriesTheHighestOffsetWritten) {
  auto data = Pattern(3000, 3);
  StartWrite(data);
  EXPECT_EQ(Pull(1, 1, 3000).n, 3000u);
  EXPECT_EQ(Pull(3, 1, 3000).n, 3000u);
  EXPECT_EQ(JoinWrite().n, 3000u);
  EXPECT_EQ(s_.GetCounters().totalWriteBytes, 6000u);

  StartWrite(data);
  EXPECT_EQ(Pull(1, 2, 1000).n, 1000u);
  EXPECT_EQ(Pull(3, 2, 1500).n, 1500u);
  s_.Reset(base::Error::New("app reset"));
  IOResult r = JoinWrite();
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(sess_.resets, std::vector<ByteCount>{4500});
}

TEST_F(RedundantStreamTest, CloseDuringAWriteFinFollowsItsLastPiece) {
  auto data = Pattern(2000, 9);
  StartWrite(data);
  EXPECT_EQ(Pull(1, 1, 2000).n, 2000u);
  s_.Close();
  EXPECT_FALSE(Pull(1, 2, 1400).fin) << "no FIN while a write is pending";
  const Pulled last = Pull(3, 1, 2000);
  EXPECT_EQ(last.n, 2000u);
  EXPECT_TRUE(last.fin);
  EXPECT_EQ(JoinWrite().n, 2000u);
  EXPECT_FALSE(Pull(1, 3, 1400).fin);
  EXPECT_EQ(fins_, (std::vector<std::pair<PathID, ByteCount>>{{3, 2000}}));
}

// Closed while a write was blocked, and the write then ran into its deadline: the carrying
// paths must stay ready, or the FIN never goes out and the peer waits for good.
TEST_F(RedundantStreamTest, CloseDuringAWriteAbandonedAtItsDeadlineStillSendsTheFin) {
  auto data = Pattern(2000, 11);
  StartWrite(data);
  EXPECT_EQ(Pull(1, 1, 1000).n, 1000u);
  s_.Close();
  Abandon();
  EXPECT_EQ(JoinWrite().n, 1000u);
  EXPECT_TRUE(Pull(3, 1, 1400).fin);
  EXPECT_EQ(fins_, (std::vector<std::pair<PathID, ByteCount>>{{3, 1000}}));
}

TEST_F(RedundantStreamTest, CloseWithoutAPendingWriteSendsOneFin) {
  s_.Close();
  EXPECT_TRUE(Pull(3, 1, 1400).fin);
  EXPECT_FALSE(Pull(1, 1, 1400).fin);
  EXPECT_EQ(fins_, (std::vector<std::pair<PathID, ByteCount>>{{3, 0}}));
}

TEST(RedundantWriteCursors, PathsThatDoNotCarryNeverBecomeReady) {
  FakeRedSession sess({{0, true}, {1, false}, {3, true}});
  RedundantWrite w(sess);
  w.Init(0);
  w.StartWrite(0);
  EXPECT_TRUE(w.Ready(0));
  EXPECT_FALSE(w.Ready(1));
  EXPECT_TRUE(w.Ready(3));
  EXPECT_EQ(w.Refresh(1, 0, 100).rest, 0u) << "its offsets are not the stream's";
  EXPECT_FALSE(w.Take(1, 1, 100, 100).has_value());
  EXPECT_FALSE(w.Ready(7));
  EXPECT_EQ(w.FrameOffset(7), 0u);
}

// Random framing on three paths, joins, leaves, blocked paths, acknowledgements and
// deadlines against a writer that keeps writing what the stream accepted: the receiver never
// sees one offset with two values, gets every byte the writer was told went out, and a reset
// at the end names exactly that many bytes.
TEST_F(RedundantStreamTest, RandomScheduleKeepsTheStreamIntact) {
  std::mt19937 rng(20261215);
  std::vector<uint8_t> accepted;  // the writer's view of the stream
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::mutex acceptedMu;
  base::Task writer = base::Spawn("writer", [&] {
    std::mt19937 wr(7);
    for (int i = 0; i < 60 && !stop; ++i) {
      auto data = Pattern(1 + wr() % 5000, static_cast<uint8_t>(i));
      IOResult r = s_.Write(data);
      {
        std::lock_guard l(acceptedMu);
        accepted.insert(accepted.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(r.n));
      }
      s_.SetWriteDeadline(base::Time());
      writes.fetch_add(1);
    }
  });
  std::map<PathID, PacketNumber> sent{{1, 0}, {3, 0}, {5, 0}};
  std::map<PathID, PacketNumber> acked{{1, 0}, {3, 0}, {5, 0}};
  // Bounded in steps, not time; the bound is wide because on a loaded machine the writer
  // thread may get little CPU while this loop runs.
  for (int step = 0; step < 5000000 && writes.load() < 60; ++step) {
    const PathID path = std::vector<PathID>{1, 3, 5}[rng() % 3];
    switch (rng() % 20) {
      case 0:
        s_.DelRedWritePath(path);
        break;
      case 1:
        s_.AddRedWritePath(path);
        break;
      case 2:
        sess_.SetBlocked(path, rng() % 2 == 0);
        break;
      case 3:
        Abandon();
        break;
      case 4:
      case 5:
        acked[path] = sent[path] - rng() % (sent[path] - acked[path] + 1);
        [[fallthrough]];
      default:
        Pull(path, ++sent[path], 128 + rng() % 2000, acked[path]);
        break;
    }
    if (step % 64 == 0) std::this_thread::yield();
    if (step % 8192 == 8191) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  stop = true;
  Abandon();
  writer.Join();
  ASSERT_EQ(writes.load(), 60) << "the writer got stuck";
  s_.Reset(base::Error::New("end"));
  EXPECT_TRUE(recv_.Holds(accepted)) << "received " << recv_.Size() << " of " << accepted.size();
  EXPECT_EQ(sess_.resets, std::vector<ByteCount>{accepted.size()});
}

}  // namespace
}  // namespace quic
