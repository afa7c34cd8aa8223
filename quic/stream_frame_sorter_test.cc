#include "quic/stream_frame_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/config.h"
#include "quic/qerr/errors.h"
#include "quic/test_tools/heap_count_install.h"

namespace quic {
namespace {

using utils::ByteInterval;
constexpr protocol::ByteCount kInf = ~protocol::ByteCount{0};

uint8_t ByteAt(protocol::ByteCount off) { return static_cast<uint8_t>((off * 131 + 7) % 251); }

wire::StreamFrame Frame(protocol::ByteCount off, protocol::ByteCount len, bool fin = false) {
  wire::StreamFrame f;
  f.StreamID = 5;
  f.Offset = off;
  f.FinBit = fin;
  for (protocol::ByteCount i = 0; i < len; ++i) f.Data.push_back(ByteAt(off + i));
  return f;
}

struct SorterPiece {
  protocol::ByteCount offset, len;
  bool fin;
};

// Reads everything the sorter will hand out; the bytes must continue the stream.
struct SorterReader {
  std::vector<uint8_t> got;
  bool eof = false;
  void Drain(StreamFrameSorter& s) {
    while (!eof) {
      wire::StreamFrame* h = s.Head();
      if (h == nullptr) return;
      ASSERT_EQ(h->Offset, got.size());
      std::optional<wire::StreamFrame> f = s.Pop();
      ASSERT_TRUE(f.has_value());
      got.insert(got.end(), f->Data.begin(), f->Data.end());
      eof = f->FinBit;
    }
  }
};

TEST(StreamFrameSorterTest, EdgeCases) {
  struct Case {
    std::string name;
    std::vector<SorterPiece> pushes;
    std::vector<std::string> results;             // "" for no error
    std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>> stored;  // offset, length
    std::vector<ByteInterval> gaps;
  };
  const std::string kDup = "Duplicate Stream Data";
  std::vector<Case> cases = {
      {"in order after a hole", {{0, 100, false}, {200, 100, false}, {100, 100, false}},
       {"", "", ""}, {{0, 100}, {100, 100}, {200, 100}}, {{300, kInf}}},
      {"exact copy", {{0, 100, false}, {0, 100, false}}, {"", kDup}, {{0, 100}}, {{100, kInf}}},
      {"shorter at the same offset", {{0, 100, false}, {0, 50, false}}, {"", kDup}, {{0, 100}},
       {{100, kInf}}},
      {"longer at the same offset keeps only the new tail", {{0, 100, false}, {0, 150, false}},
       {"", ""}, {{0, 100}, {100, 50}}, {{150, kInf}}},
      {"overlap on both sides", {{0, 100, false}, {120, 80, false}, {50, 100, false}},
       {"", "", ""}, {{0, 100}, {100, 20}, {120, 80}}, {{200, kInf}}},
      {"inside received data", {{0, 100, false}, {20, 30, false}}, {"", kDup}, {{0, 100}},
       {{100, kInf}}},
      {"covers two blocks", {{100, 100, false}, {300, 100, false}, {0, 1000, false}},
       {"", "", ""}, {{0, 1000}}, {{1000, kInf}}},
      {"ends inside the second block", {{100, 100, false}, {300, 100, false}, {0, 350, false}},
       {"", "", ""}, {{0, 300}, {300, 100}}, {{400, kInf}}},
      {"inside one gap splits it", {{10, 5, false}}, {""}, {{10, 5}}, {{0, 10}, {15, kInf}}},
      {"empty without FIN", {{0, 0, false}}, {"Stream Data empty"}, {}, {{0, kInf}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFrameSorter s;
    ASSERT_EQ(c.pushes.size(), c.results.size());
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const SorterPiece& p = c.pushes[i];
      EXPECT_EQ(s.Push(Frame(p.offset, p.len, p.fin)).Text(), c.results[i]) << i;
    }
    EXPECT_EQ(s.Gaps(), c.gaps);
    EXPECT_EQ(s.StoredFrames(), c.stored);
  }
}

TEST(StreamFrameSorterTest, ReadingFollowsStoredFrames) {
  StreamFrameSorter s;
  ASSERT_TRUE(s.Push(Frame(0, 100)).ok());
  ASSERT_TRUE(s.Push(Frame(200, 100)).ok());
  ASSERT_TRUE(s.Push(Frame(100, 100)).ok());
  for (protocol::ByteCount off : {0, 100, 200}) {
    ASSERT_NE(s.Head(), nullptr);
    EXPECT_EQ(s.Head()->Offset, off);
    EXPECT_EQ(s.Pop()->DataLen(), 100u);
  }
  EXPECT_EQ(s.Head(), nullptr);
  EXPECT_EQ(s.ReadPosition(), 300u);
}

TEST(StreamFrameSorterTest, CutFramesOwnExactCopies) {
  StreamFrameSorter s;
  ASSERT_TRUE(s.Push(Frame(0, 100)).ok());
  wire::StreamFrame big = Frame(50, 1000);
  big.Data.reserve(1452);
  ASSERT_TRUE(s.Push(std::move(big)).ok());
  s.Pop();
  wire::StreamFrame* h = s.Head();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Offset, 100u);
  EXPECT_EQ(h->Data.size(), 950u);
  EXPECT_EQ(h->Data.capacity(), 950u);
  EXPECT_EQ(h->Data.front(), ByteAt(100));
}

TEST(StreamFrameSorterTest, GapLimit) {
  StreamFrameSorter s;
  // Each one-byte frame at an even offset above 0 splits the last gap.
  for (protocol::ByteCount i = 1; i < kMaxStreamFrameSorterGaps; ++i) {
    ASSERT_TRUE(s.Push(Frame(2 * i, 1)).ok()) << i;
  }
  EXPECT_EQ(s.Status().first, kMaxStreamFrameSorterGaps);
  EXPECT_EQ(s.Push(Frame(2 * kMaxStreamFrameSorterGaps, 1)).Text(),
            "Too many gaps in received StreamFrame data");
  EXPECT_EQ(s.Status().second, kMaxStreamFrameSorterGaps - 1);
}

// Sorters sharing a budget, each filled with one-byte frames behind holes of their own up to
// its own limit: the sum stops at the budget, and the frame past it is refused as the frame
// past a sorter's own limit is.
TEST(StreamFrameSorterTest, SharedBudgetBoundsTheHolesOfAllSorters) {
  auto budget = std::make_shared<SharedGapBudget>(kMaxSessionSorterGaps);
  const size_t full = kMaxStreamFrameSorterGaps - 1;  // holes, beside the open end
  const size_t fullSorters = kMaxSessionSorterGaps / full;
  std::vector<std::unique_ptr<StreamFrameSorter>> sorters;
  for (size_t k = 0; k < fullSorters; ++k) {
    sorters.push_back(std::make_unique<StreamFrameSorter>(budget));
    for (protocol::ByteCount i = 1; i <= full; ++i) {
      ASSERT_TRUE(sorters.back()->Push(Frame(2 * i, 1)).ok()) << k << " " << i;
    }
    EXPECT_EQ(sorters.back()->ChargedGaps(), full);
  }
  const size_t left = kMaxSessionSorterGaps - fullSorters * full;
  sorters.push_back(std::make_unique<StreamFrameSorter>(budget));
  StreamFrameSorter& last = *sorters.back();
  for (protocol::ByteCount i = 1; i <= left; ++i) ASSERT_TRUE(last.Push(Frame(2 * i, 1)).ok());
  EXPECT_EQ(budget->Used(), kMaxSessionSorterGaps);
  EXPECT_EQ(last.Push(Frame(2 * (left + 1), 1)).Text(), ErrTooManyGaps().Text());
  EXPECT_EQ(last.Status().second, left) << "the refused frame is not stored";
  EXPECT_EQ(budget->Used(), kMaxSessionSorterGaps);

  // Filling a hole gives it back, and the frame that fills it is read at once.
  StreamFrameSorter& first = *sorters.front();
  ASSERT_TRUE(first.Push(Frame(0, 2)).ok());
  EXPECT_EQ(first.ChargedGaps(), full - 1);
  ASSERT_NE(first.Head(), nullptr);
  EXPECT_EQ(first.Pop()->DataLen(), 2u);
  EXPECT_EQ(first.Pop()->DataLen(), 1u);
  EXPECT_EQ(first.ChargedGaps(), full - 1) << "reading leaves the holes behind it";

  // Dropping what waits behind the holes gives all of them back; what came in order stays.
  ASSERT_TRUE(sorters[1]->Push(Frame(0, 2)).ok());
  sorters[1]->DropBehindHoles();
  EXPECT_EQ(sorters[1]->ChargedGaps(), 0u);
  EXPECT_EQ(sorters[1]->Status(), (std::pair<size_t, size_t>{1, 2}));
  EXPECT_EQ(sorters[1]->Pop()->DataLen(), 2u);
  EXPECT_EQ(sorters[1]->Pop()->DataLen(), 1u);
  EXPECT_EQ(sorters[1]->Head(), nullptr);
  // The refused frame's hole, and a new one, are charged now.
  EXPECT_TRUE(last.Push(Frame(2 * (left + 2), 1)).ok());
  EXPECT_EQ(last.ChargedGaps(), left + 2);

  // A sorter that goes away gives back what it charged.
  const size_t before = budget->Used();
  EXPECT_EQ(sorters[2]->ChargedGaps(), full);
  sorters.erase(sorters.begin() + 2);
  EXPECT_EQ(budget->Used(), before - full);
  sorters.clear();
  EXPECT_EQ(budget->Used(), 0u);
}

// What an honest sender's reordering leaves: the largest connection window in flight in
// packet-sized frames over 200 streams, every other frame of each stream late. Nothing is
// refused, and once the late frames are in, every hole is given back.
TEST(StreamFrameSorterTest, HonestReorderingAcrossManyStreamsFitsTheSharedBudget) {
  constexpr size_t kStreams = 200;
  constexpr protocol::ByteCount kFrame = 1400;
  const size_t perStream = kDefaultMaxReceiveConnectionFlowControlWindow / kStreams / kFrame;
  auto budget = std::make_shared<SharedGapBudget>(kMaxSessionSorterGaps);
  std::vector<std::unique_ptr<StreamFrameSorter>> sorters;
  for (size_t k = 0; k < kStreams; ++k) sorters.push_back(std::make_unique<StreamFrameSorter>(budget));
  size_t most = 0;
  for (size_t late = 0; late < 2; ++late) {
    for (size_t i = 1 - late; i < perStream; i += 2) {
      for (size_t k = 0; k < kStreams; ++k) {
        ASSERT_TRUE(sorters[k]->Push(Frame(i * kFrame, kFrame, i + 1 == perStream)).ok())
            << "stream " << k << " frame " << i;
      }
      most = std::max(most, budget->Used());
    }
  }
  EXPECT_GT(most, kStreams * (perStream / 2 - 1));
  EXPECT_LT(most, kMaxSessionSorterGaps / 4);
  EXPECT_EQ(budget->Used(), 0u);
  for (auto& s : sorters) {
    SorterReader r;
    r.Drain(*s);
    EXPECT_EQ(r.got.size(), perStream * kFrame);
    EXPECT_TRUE(r.eof);
  }
}

// A drop of what waits behind the holes, in the middle of any arrival order (joined short
// frames, overlaps, the end mark behind a hole, reads between): what the peer sends again
// afterwards still reads back as the stream, to its end, and the charge always equals the
// holes and comes back whole.
TEST(StreamFrameSorterTest, FramesAfterADropReadBackAsTheStream) {
  std::mt19937 rng(20261218);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const protocol::ByteCount total = 200 + rng() % 3000;
    // Pieces covering the stream, mostly short enough to be joined, cut at random points.
    std::vector<SorterPiece> pieces;
    for (protocol::ByteCount off = 0; off < total;) {
      protocol::ByteCount len = rng() % 4 == 0 ? 1 + rng() % 1500 : 1 + rng() % 40;
      len = std::min(len, total - off);
      pieces.push_back({off, len, off + len == total});
      off += len;
    }
    auto budget = std::make_shared<SharedGapBudget>(kMaxSessionSorterGaps);
    {
      StreamFrameSorter s(budget);
      SorterReader r;
      auto push = [&](const SorterPiece& p) {
        // Now and then a copy that overlaps its neighbours.
        protocol::ByteCount off = p.offset, len = p.len;
        if (rng() % 5 == 0 && off > 0) --off, ++len;
        if (rng() % 5 == 0 && off + len < total) ++len;
        base::Error e = s.Push(Frame(off, len, off + len == total));
        ASSERT_TRUE(!e || e.Same(ErrDuplicateStreamData())) << e.Text();
        ASSERT_EQ(s.ChargedGaps(), s.Gaps().size() - 1);
        ASSERT_EQ(budget->Used(), s.ChargedGaps());
        if (rng() % 3 == 0) r.Drain(s);
      };
      std::vector<SorterPiece> first = pieces;
      std::shuffle(first.begin(), first.end(), rng);
      first.resize(first.size() * (rng() % 100) / 100);
      for (const SorterPiece& p : first) push(p);
      s.DropBehindHoles();
      EXPECT_EQ(s.ChargedGaps(), 0u);
      EXPECT_EQ(budget->Used(), 0u);
      ASSERT_EQ(s.Gaps().size(), 1u);
      for (const auto& [off, len] : s.StoredFrames()) EXPECT_LT(off, s.Gaps().front().Start);
      std::vector<SorterPiece> again = pieces;
      std::shuffle(again.begin(), again.end(), rng);
      for (const SorterPiece& p : again) push(p);
      r.Drain(s);
      ASSERT_EQ(r.got.size(), total);
      for (protocol::ByteCount i = 0; i < total; ++i) ASSERT_EQ(r.got[i], ByteAt(i)) << i;
      EXPECT_TRUE(r.eof);
      EXPECT_EQ(s.Status(), (std::pair<size_t, size_t>{1, 0}));
    }
    EXPECT_EQ(budget->Used(), 0u);
  }
}

TEST(StreamFrameSorterTest, EndOfStreamMarks) {
  struct Case {
    std::string name;
    std::vector<SorterPiece> pushes;
    size_t bytes;  // read in the end
    bool eof;
    int refused = -1;  // the push that is a protocol error, if any
  };
  for (const Case& c : std::vector<Case>{
           {"empty FIN at the read position", {{0, 0, true}}, 0, true},
           {"FIN after the data", {{0, 100, false}, {100, 0, true}}, 100, true},
           {"FIN on the data", {{0, 100, true}}, 100, true},
           {"FIN on a frame that arrives first", {{100, 50, true}, {0, 100, false}}, 150, true},
           // An empty FIN at the offset of unread data must not take the data's place: it ends
           // the stream below data received, which is refused.
           {"empty FIN beside unread data",
            {{100, 100, false}, {100, 0, true}, {0, 100, false}},
            200,
            false,
            1},
           {"empty FIN beside unread data, then the real FIN",
            {{100, 100, false}, {100, 0, true}, {0, 100, false}, {200, 0, true}},
            200,
            true,
            1},
           // The FIN belongs to the frame's end, not to what is left after a cut at the back.
           {"FIN frame cut at the back by a later part",
            {{40, 60, true}, {0, 100, true}},
            100,
            true},
           {"late original of a split retransmission",
            {{40, 60, true}, {0, 40, false}, {0, 100, true}},
            100,
            true},
           // A duplicate's FIN still says where the stream ends.
           {"FIN only on a duplicate copy", {{0, 100, false}, {0, 100, true}}, 100, true},
       }) {
    SCOPED_TRACE(c.name);
    StreamFrameSorter s;
    SorterReader r;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const SorterPiece& p = c.pushes[i];
      base::Error e = s.Push(Frame(p.offset, p.len, p.fin));
      if (static_cast<int>(i) == c.refused) {
        EXPECT_EQ(e.Code(), qerr::StreamDataAfterTermination) << e.Text();
      } else {
        EXPECT_TRUE(e.ok() || e.Same(ErrDuplicateStreamData())) << e.Text();
      }
    }
    r.Drain(s);
    EXPECT_EQ(r.got.size(), c.bytes);
    EXPECT_EQ(r.eof, c.eof);
    for (size_t i = 0; i < r.got.size(); ++i) ASSERT_EQ(r.got[i], ByteAt(i)) << i;
  }
}

// A stream ends once: a second, different end and data past the end are protocol errors, while
// copies of the end (a retransmission, a redundant path) are not.
TEST(StreamFrameSorterTest, OneFinalOffset) {
  struct Case {
    std::string name;
    std::vector<SorterPiece> pushes;
    std::vector<bool> refused;
  };
  for (const Case& c : std::vector<Case>{
           {"the same end twice",
            {{0, 100, true}, {100, 0, true}, {50, 50, true}},
            {false, false, false}},
           {"a later end", {{0, 100, true}, {200, 0, true}}, {false, true}},
           {"an earlier end", {{0, 100, true}, {50, 0, true}}, {false, true}},
           {"an earlier end on data", {{0, 100, true}, {0, 60, true}}, {false, true}},
           {"data past the end", {{0, 0, true}, {0, 10, false}}, {false, true}},
           {"data past an end that arrived first",
            {{100, 0, true}, {90, 20, false}},
            {false, true}},
           {"an end below data received", {{100, 50, false}, {120, 0, true}}, {false, true}},
           {"data up to the end", {{100, 0, true}, {0, 100, false}}, {false, false}},
       }) {
    SCOPED_TRACE(c.name);
    StreamFrameSorter s;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      const SorterPiece& p = c.pushes[i];
      base::Error e = s.Push(Frame(p.offset, p.len, p.fin));
      if (c.refused[i]) {
        EXPECT_EQ(e.Code(), qerr::StreamDataAfterTermination) << i << " " << e.Text();
      } else {
        EXPECT_TRUE(e.ok() || e.Same(ErrDuplicateStreamData())) << i << " " << e.Text();
      }
    }
  }
  // Many ends at as many offsets: only the first holds.
  StreamFrameSorter s;
  size_t accepted = 0;
  for (protocol::ByteCount off = 1000; off < 3000; ++off) {
    if (s.Push(Frame(off, 0, true)).ok()) ++accepted;
  }
  EXPECT_EQ(accepted, 1u);
  EXPECT_EQ(s.Status().second, 1u);
}

TEST(StreamFrameSorterTest, NoOffsetPastTheLastByte) {
  StreamFrameSorter s;
  EXPECT_EQ(s.Push(Frame(kInf - 10, 20)).Text(), "StreamFrameSorter BUG: no end gap found");
  EXPECT_EQ(s.Push(Frame(kInf - 10, 10)).Text(), "StreamFrameSorter BUG: no end gap found");
  EXPECT_TRUE(s.Push(Frame(kInf - 10, 9)).ok());
}

// The sorter against a byte bitmap: random slices of a stream, with duplicates, overlaps,
// reordering and FIN bits on slices that reach the end, read at random moments. Everything
// received up to the first hole must come out once and in order, the stream must end exactly
// when all of it and a FIN arrived, and the gaps must be the bitmap's holes.
TEST(StreamFrameSorterTest, MatchesByteBitmapModel) {
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const protocol::ByteCount len = 1 + rng() % (seed % 10 == 0 ? 5000 : 600);
    std::vector<SorterPiece> pieces;
    // A covering set, cut at random points, so the stream can complete...
    for (protocol::ByteCount off = 0; off < len;) {
      protocol::ByteCount n = std::min<protocol::ByteCount>(len - off, 1 + rng() % 200);
      pieces.push_back({off, n, off + n == len && rng() % 2 == 0});
      off += n;
    }
    // ...plus random overlapping slices, some of them dropped from the cover to leave holes.
    const size_t extra = rng() % 40;
    for (size_t i = 0; i < extra; ++i) {
      protocol::ByteCount a = rng() % len;
      protocol::ByteCount b = std::min<protocol::ByteCount>(len, a + 1 + rng() % 300);
      pieces.push_back({a, b - a, b == len && rng() % 3 == 0});
    }
    if (rng() % 4 == 0) pieces.push_back({len, 0, true});
    if (rng() % 3 == 0 && pieces.size() > 2) pieces.erase(pieces.begin() + rng() % pieces.size());
    for (size_t i = rng() % 5; i > 0; --i) pieces.push_back(pieces[rng() % pieces.size()]);
    std::shuffle(pieces.begin(), pieces.end(), rng);

    StreamFrameSorter s;
    SorterReader r;
    std::vector<bool> have(len, false);
    bool finSeen = false;
    for (const SorterPiece& p : pieces) {
      base::Error e = s.Push(Frame(p.offset, p.len, p.fin));
      bool isNew = false;
      for (protocol::ByteCount i = p.offset; i < p.offset + p.len; ++i) {
        isNew = isNew || !have[i];
        have[i] = true;
      }
      finSeen = finSeen || p.fin;
      if (p.len > 0) {
        ASSERT_EQ(e.ok(), isNew) << e.Text();
        if (!isNew) {
          ASSERT_TRUE(e.Same(ErrDuplicateStreamData()));
        }
      } else {
        ASSERT_TRUE(e.ok());
      }
      if (rng() % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(r.Drain(s));
      }
      // The gaps are the holes of the bitmap, then everything beyond the stream.
      std::vector<ByteInterval> holes;
      for (protocol::ByteCount i = 0; i < len; ++i) {
        if (have[i]) continue;
        if (!holes.empty() && holes.back().End == i) {
          holes.back().End = i + 1;
        } else {
          holes.push_back({i, i + 1});
        }
      }
      if (!holes.empty() && holes.back().End == len) {
        holes.back().End = kInf;
      } else {
        holes.push_back({len, kInf});
      }
      ASSERT_EQ(s.Gaps(), holes);
    }
    ASSERT_NO_FATAL_FAILURE(r.Drain(s));
    protocol::ByteCount prefix = 0;
    while (prefix < len && have[prefix]) ++prefix;
    ASSERT_EQ(r.got.size(), prefix);
    for (size_t i = 0; i < r.got.size(); ++i) ASSERT_EQ(r.got[i], ByteAt(i)) << i;
    ASSERT_EQ(r.eof, prefix == len && finSeen);
  }
}

// One-byte frames behind a hole, each in a buffer for a whole packet as the unpacker makes
// them, in several orders: what the sorter holds stays within about twice the bytes, in few
// frames, and the stream reads back whole once the hole is filled.
TEST(StreamFrameSorterTest, ShortFramesBehindAHoleCostAboutTheirLength) {
  constexpr protocol::ByteCount kBytes = 4000;
  struct Case {
    std::string name;
    std::vector<protocol::ByteCount> offsets;  // of the one-byte frames, all above 0
  };
  std::vector<Case> cases(4);
  cases[0].name = "ascending";
  cases[1].name = "descending";
  cases[2].name = "odd offsets, then even";
  cases[3].name = "shuffled";
  for (protocol::ByteCount i = 1; i <= kBytes; ++i) {
    cases[0].offsets.push_back(i);
    cases[1].offsets.push_back(kBytes + 1 - i);
  }
  for (protocol::ByteCount i = 1; i <= kBytes; i += 2) cases[2].offsets.push_back(i);
  for (protocol::ByteCount i = 2; i <= kBytes; i += 2) cases[2].offsets.push_back(i);
  cases[3].offsets = cases[0].offsets;
  std::mt19937_64 rng(37);
  std::shuffle(cases[3].offsets.begin(), cases[3].offsets.end(), rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFrameSorter s;
    for (protocol::ByteCount off : c.offsets) {
      wire::StreamFrame f = Frame(off, 1);
      f.Data.reserve(protocol::PacketBufferBytes);
      ASSERT_TRUE(s.Push(std::move(f)).ok()) << off;
    }
    EXPECT_LE(s.HeldBytes(), 2 * kBytes + 1024);
    EXPECT_LE(s.Status().second, 2 * kBytes / StreamFrameTraits::kJoinBelow + 2);
    EXPECT_EQ(s.Gaps(), (std::vector<ByteInterval>{{0, 1}, {kBytes + 1, kInf}}));
    ASSERT_TRUE(s.Push(Frame(0, 1)).ok());
    SorterReader r;
    ASSERT_NO_FATAL_FAILURE(r.Drain(s));
    ASSERT_EQ(r.got.size(), kBytes + 1);
    for (size_t i = 0; i < r.got.size(); ++i) ASSERT_EQ(r.got[i], ByteAt(i)) << i;
  }
}

// A frame that covers whole received blocks leaves none of their frames behind.
TEST(StreamFrameSorterTest, CoveredBlocksKeepNoFrames) {
  StreamFrameSorter s;
  for (protocol::ByteCount off = 10; off < 20; ++off) ASSERT_TRUE(s.Push(Frame(off, 1)).ok());
  for (protocol::ByteCount off = 30; off < 40; off += 2) ASSERT_TRUE(s.Push(Frame(off, 2)).ok());
  ASSERT_TRUE(s.Push(Frame(5, 100)).ok());
  EXPECT_EQ(s.StoredFrames(),
            (std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>>{{5, 100}}));
  ASSERT_TRUE(s.Push(Frame(0, 200)).ok());
  EXPECT_EQ(s.StoredFrames(),
            (std::vector<std::pair<protocol::ByteCount, protocol::ByteCount>>{{0, 200}}));
}

// A stream in steady flow, in order and with neighbours swapped, stores and hands out its
// frames without an allocation of the sorter's own once warm.
TEST(StreamFrameSorterTest, SteadyFlowAllocatesNothingOnceWarm) {
  constexpr protocol::ByteCount kLen = 1300;
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "neighbours swapped" : "in order");
    std::vector<wire::StreamFrame> frames;
    for (protocol::ByteCount i = 0; i < 400; ++i) {
      const protocol::ByteCount k = swapped ? (i ^ 1) : i;
      frames.push_back(Frame(k * kLen, kLen));
    }
    StreamFrameSorter s;
    SorterReader r;
    r.got.reserve(frames.size() * kLen);
    long before = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i == 100) before = test_tools::HeapAllocations();
      ASSERT_TRUE(s.Push(std::move(frames[i])).ok());
      if (i % 2 == 1) {
        ASSERT_NO_FATAL_FAILURE(r.Drain(s));
      }
    }
    EXPECT_EQ(test_tools::HeapAllocations() - before, 0);
    EXPECT_EQ(r.got.size(), frames.size() * kLen);
    for (size_t i = 0; i < r.got.size(); ++i) ASSERT_EQ(r.got[i], ByteAt(i)) << i;
  }
}

}  // namespace
}  // namespace quic
