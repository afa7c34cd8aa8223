#include "quic/datagram_frame_sorter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quic/byte_pools.h"

namespace quic {
namespace {

constexpr size_t kPiece = 1300;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// Piece `k` of a message of `total` bytes numbered `seq`.
wire::DatagramFlowFrame Piece(uint32_t seq, const std::vector<uint8_t>& msg, size_t k) {
  wire::DatagramFlowFrame f;
  f.FlowID = 2;
  f.SeqNum = seq;
  f.DataLenPresent = true;
  const size_t off = k * kPiece;
  const size_t len = std::min(kPiece, msg.size() - off);
  f.FragOffset = off;
  f.FragPresent = off + len < msg.size();
  f.Data.assign(msg.begin() + off, msg.begin() + off + len);
  return f;
}

std::vector<uint8_t> Content(const wire::DatagramFlowFrame& f) {
  return {f.Data.begin(), f.Data.begin() + static_cast<std::ptrdiff_t>(f.DataLen())};
}

TEST(DatagramFrameSorterTest, FragmentsInAnyOrderMakeOneMessageInAPooledBuffer) {
  const auto msg = Bytes(3000, 1);
  // Each order of the three pieces: nothing until the last one is in.
  const std::vector<std::vector<size_t>> orders = {{2, 0, 1}, {0, 1, 2}, {1, 2, 0}, {2, 1, 0}};
  for (const auto& order : orders) {
    DatagramFlowFrameSorter s;
    base::Time now = base::Time::FromNanos(1);
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_FALSE(s.Push(Piece(7, msg, order[i]), now));
      auto out = s.Pop(7);
      if (i + 1 < order.size()) {
        EXPECT_FALSE(out.has_value());
        continue;
      }
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(out->FragPresent);
      EXPECT_TRUE(out->DataLenPresent);
      EXPECT_EQ(out->DataRealLength, 3000u);
      EXPECT_EQ(out->Data.size(), 4096u);  // the pool class the message fits
      EXPECT_EQ(Content(*out), msg);
      FreeBuffer(std::move(out->Data));
    }
    EXPECT_EQ(s.Stats().reassemblies, 0u);
  }
}

TEST(DatagramFrameSorterTest, RepeatsAndTheTwoSecondWindow) {
  const auto msg = Bytes(2000, 2);
  DatagramFlowFrameSorter s;
  const base::Time t0 = base::Time::FromNanos(1000);
  ASSERT_FALSE(s.Push(Piece(1, msg, 0), t0));
  ASSERT_FALSE(s.Push(Piece(1, msg, 0), t0));  // ignored
  EXPECT_FALSE(s.Pop(1));
  ASSERT_FALSE(s.Push(Piece(1, msg, 1), t0));
  auto out = s.Pop(1);
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out), msg);
  FreeBuffer(std::move(out->Data));
  EXPECT_FALSE(s.Pop(1));  // delivered once

  // Again 1 s later: a duplicate, also after a clean-up that is not yet due.
  s.DropExpired(t0 + base::kSecond);
  EXPECT_TRUE(s.Push(Piece(1, msg, 0), t0 + base::kSecond).Same(ErrDuplicateDatagramData()));
  // After the clean-up past the window the number is new again.
  s.DropExpired(t0 + base::Duration::Milliseconds(2500));
  EXPECT_EQ(s.Stats().expiryEntries, 0u);
  const base::Time t3 = t0 + base::Duration::Seconds(3);
  ASSERT_FALSE(s.Push(Piece(1, msg, 1), t3));
  ASSERT_FALSE(s.Push(Piece(1, msg, 0), t3));
  out = s.Pop(1);
  ASSERT_TRUE(out);
  EXPECT_EQ(Content(*out), msg);
  FreeBuffer(std::move(out->Data));
}

TEST(DatagramFrameSorterTest, AnIncompleteMessageExpiresWhole) {
  const auto msg = Bytes(3900, 3);
  DatagramFlowFrameSorter s;
  const base::Time t0 = base::Time::FromNanos(1000);
  s.Push(Piece(4, msg, 0), t0);
  s.Push(Piece(4, msg, 2), t0 + base::kSecond);  // the window counts from the first piece
  EXPECT_EQ(s.HeldPieces(), 2u);
  s.DropExpired(t0 + base::Duration::Milliseconds(1999));
  EXPECT_EQ(s.Stats().reassemblies, 1u);
  s.DropExpired(t0 + base::Duration::Seconds(2));
  EXPECT_EQ(s.Stats().reassemblies, 0u);
  EXPECT_EQ(s.HeldPieces(), 0u);
  // The missing piece alone starts a new reassembly and completes nothing.
  s.Push(Piece(4, msg, 1), t0 + base::Duration::Seconds(2));
  EXPECT_FALSE(s.Pop(4));
  EXPECT_EQ(s.Stats().reassemblies, 1u);
}

TEST(DatagramFrameSorterTest, AWholeMessageIsKeptAsItCame) {
  DatagramFlowFrameSorter s;
  wire::DatagramFlowFrame f;
  f.SeqNum = 9;
  f.DataLenPresent = true;
  f.Data = Bytes(100, 4);
  s.Push(std::move(f), base::Time::FromNanos(1));
  auto out = s.Pop(9);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->FragPresent);
  EXPECT_EQ(out->Data, Bytes(100, 4));
  EXPECT_TRUE(s.IsReassembleDone(9));
}

// A peer that contradicts itself gets nothing delivered, and never a mixed or partial message.
TEST(DatagramFrameSorterTest, InconsistentPiecesNeverYieldAMessage) {
  auto frame = [](uint64_t off, size_t len, bool frag) {
    wire::DatagramFlowFrame f;
    f.SeqNum = 1;
    f.DataLenPresent = true;
    f.FragOffset = off;
    f.FragPresent = frag;
    f.Data.assign(len, 0xAB);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<wire::DatagramFlowFrame> frames;
  };
  std::vector<Case> cases;
  {
    Case c{"two last pieces disagree on the length", {}};
    c.frames.push_back(frame(1300, 100, false));
    c.frames.push_back(frame(2600, 10, false));
    c.frames.push_back(frame(1400, 1200, true));
    c.frames.push_back(frame(0, 1200, true));  // bytes 1200..1300 missing
    cases.push_back(std::move(c));
  }
  {
    Case c{"a first piece longer than the whole", {}};
    c.frames.push_back(frame(0, 1400, true));
    c.frames.push_back(frame(1300, 10, false));  // length 1310 but byte 1310.. are present
    cases.push_back(std::move(c));
  }
  {
    Case c{"a piece past the end", {}};
    c.frames.push_back(frame(1300, 5, false));
    c.frames.push_back(frame(1305, 1300, true));
    c.frames.push_back(frame(0, 1200, true));  // bytes 1200..1300 missing
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramFlowFrameSorter s;
    for (auto& f : c.frames) {
      ASSERT_FALSE(s.Push(std::move(f), base::Time::FromNanos(1)));
      EXPECT_FALSE(s.Pop(1));
    }
  }
}

TEST(DatagramFrameSorterTest, AnOverlongFirstPieceCoveringTheLengthIsReturnedAsItIs) {
  DatagramFlowFrameSorter s;
  wire::DatagramFlowFrame a;
  a.SeqNum = 1;
  a.DataLenPresent = true;
  a.FragPresent = true;
  a.Data.assign(1400, 1);
  wire::DatagramFlowFrame b = a;
  b.FragPresent = false;
  b.FragOffset = 1300;
  b.Data.assign(100, 2);  // length 1400: all its bytes are in already
  s.Push(std::move(a), base::Time::FromNanos(1));
  s.Push(std::move(b), base::Time::FromNanos(1));
  auto out = s.Pop(1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->DataLen(), 1400u);
  EXPECT_EQ(out->Data, std::vector<uint8_t>(1400, 1));
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

wire::DatagramFlowFrame Slice(uint32_t seq, size_t off, size_t len, bool last) {
  wire::DatagramFlowFrame f;
  f.FlowID = 2;
  f.SeqNum = seq;
  f.DataLenPresent = true;
  f.FragOffset = off;
  f.FragPresent = !last;
  f.Data.assign(len, static_cast<uint8_t>(seq));
  return f;
}

// The longest message a real sender makes completes from its 51 pieces; a message cut finer
// is dropped at its 52nd piece and the rest of it refused until its window ends.
TEST(DatagramFrameSorterTest, PiecesOfOneMessageAreCapped) {
  const base::Time now = base::Time::FromNanos(1);
  {
    DatagramFlowFrameSorter s;
    const auto msg = Bytes(66300, 3);
    for (size_t k = 0; k < kMaxDatagramPieces; ++k) {
      ASSERT_FALSE(s.Push(Piece(1, msg, kMaxDatagramPieces - 1 - k), now)) << k;
    }
    auto out = s.Pop(1);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Content(*out), msg);
    FreeBuffer(std::move(out->Data));
    EXPECT_EQ(s.HeldBytes(), 0u);
  }
  DatagramFlowFrameSorter s;
  for (size_t k = 0; k < kMaxDatagramPieces; ++k) {
    ASSERT_FALSE(s.Push(Slice(1, k * 10, 10, false), now)) << k;
  }
  EXPECT_TRUE(s.Push(Slice(1, 510, 10, false), now).Same(ErrDatagramPieceRefused()));
  EXPECT_EQ(s.HeldPieces(), 0u);
  EXPECT_EQ(s.HeldBytes(), 0u);
  EXPECT_TRUE(s.Push(Slice(1, 520, 10, true), now).Same(ErrDuplicateDatagramData()));
  // Once the window has passed the number is a new message again.
  s.DropExpired(now + kReassembleExpiry);
  EXPECT_FALSE(s.Push(Slice(1, 0, 10, false), now + kReassembleExpiry));
}

// Pieces of messages not complete yet are held up to the flow's byte limit and within the
// session's budget, which two flows share: past it the oldest incomplete messages go, so the
// newest still complete. Expiry and the end of a flow give everything back.
TEST(DatagramFrameSorterTest, IncompleteMessagesAreBoundedByBytes) {
  constexpr size_t kFlowLimit = 100000, kSessionLimit = 150000;
  auto budget = std::make_shared<DatagramReceiveBudget>(kSessionLimit);
  auto a = std::make_unique<DatagramFlowFrameSorter>(kFlowLimit, budget);
  auto b = std::make_unique<DatagramFlowFrameSorter>(kFlowLimit, budget);
  const base::Time now = base::Time::FromNanos(1);
  const auto msg = Bytes(5 * 1300, 5);
  // Messages 1..40 of 5 pieces each, all but their first piece.
  auto fill = [&](DatagramFlowFrameSorter& s) {
    for (uint32_t seq = 1; seq <= 40; ++seq) {
      for (size_t k = 1; k < 5; ++k) (void)s.Push(Piece(seq, msg, k), now);
    }
  };
  fill(*a);
  EXPECT_GT(a->BoundDrops(), 0u);
  EXPECT_LE(a->HeldBytes(), kFlowLimit);
  EXPECT_GT(a->HeldBytes(), kFlowLimit / 2);
  fill(*b);
  EXPECT_GT(b->BoundDrops(), 0u);
  EXPECT_LE(budget->Used(), kSessionLimit);
  EXPECT_EQ(budget->Used(), a->HeldBytes() + b->HeldBytes());
  // The oldest message lost its pieces; the newest completes.
  ASSERT_FALSE(a->Push(Piece(1, msg, 0), now));
  EXPECT_FALSE(a->Pop(1).has_value());
  ASSERT_FALSE(a->Push(Piece(40, msg, 0), now));
  auto out = a->Pop(40);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Content(*out), msg);
  FreeBuffer(std::move(out->Data));
  a->DropExpired(now + kReassembleExpiry);
  EXPECT_EQ(a->HeldBytes(), 0u);
  EXPECT_EQ(budget->Used(), b->HeldBytes());
  b.reset();
  EXPECT_EQ(budget->Used(), 0u);
}

}  // namespace
}  // namespace quic
