/*
 * Checks the range list with fixed arrival orders, trimming, the range limit and a randomised
 * comparison with a std::set. Each test builds its own history, feeds it numbers in a chosen order
 * and compares the ranges or the ACK list with the expected result. The random test also checks
 * Contains after the list has grown and been trimmed.
 */
#include "quic/ackhandler/received_packet_history.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quic/test_tools/ack_frame_check.h"

namespace quic::ackhandler {
namespace {

using utils::PacketInterval;
using Ranges = std::vector<PacketInterval>;

struct AddCase {
  const char* name;
  std::vector<uint64_t> numbers;
  Ranges want;
};

TEST(ReceivedPacketHistoryTest, AddTable) {
  const AddCase cases[] = {
      {"single", {5}, {{5, 5}}},
      {"extends end", {5, 6, 7}, {{5, 7}}},
      {"extends start", {7, 6, 5}, {{5, 7}}},
      {"new range above", {1, 3}, {{1, 1}, {3, 3}}},
      {"new range below all", {5, 2}, {{2, 2}, {5, 5}}},
      {"fills gap joins both", {1, 3, 2}, {{1, 3}}},
      {"start minus one joins lower", {1, 2, 5, 6, 4, 3}, {{1, 6}}},
      {"duplicate", {4, 4, 4}, {{4, 4}}},
      {"between ranges", {1, 10, 5}, {{1, 1}, {5, 5}, {10, 10}}},
      {"two blocks", {1, 2, 3, 6, 7, 8}, {{1, 3}, {6, 8}}},
  };
  // In the row that joins the lower range, 4 turns {5,6} into {4,6}, then 3 touches both that
  // range and {1,2}, giving {1,6}.
  for (const auto& c : cases) {
    ReceivedPacketHistory h;
    for (auto n : c.numbers) h.ReceivedPacket(n);
    EXPECT_EQ(h.Ranges(), c.want) << c.name;
  }
}

TEST(ReceivedPacketHistoryTest, DeleteUpTo) {
  ReceivedPacketHistory h;
  h.ReceivedPacket(3);
  for (uint64_t n = 5; n <= 12; ++n) h.ReceivedPacket(n);
  // Removes {3,3} whole and cuts {5,12} down to {11,12}.
  h.DeleteUpTo(10);
  EXPECT_EQ(h.Ranges(), (Ranges{{11, 12}}));
  h.DeleteUpTo(12);
  EXPECT_EQ(h.Len(), 0u);
  EXPECT_EQ(h.HighestRange(), (PacketInterval{0, 0}));
}

TEST(ReceivedPacketHistoryTest, DropsLowestBeyondLimit) {
  ReceivedPacketHistory h;
  // Odd numbers never touch, so 5001 arrivals make 5001 ranges and the last one pushes out {1,1}.
  for (uint64_t i = 0; i < kMaxReceivedRanges + 1; ++i) h.ReceivedPacket(2 * i + 1);
  EXPECT_EQ(h.Len(), kMaxReceivedRanges);
  EXPECT_EQ(h.OutstandingCnt(), 1u);
  EXPECT_EQ(h.Ranges().front(), (PacketInterval{3, 3}));
}

TEST(ReceivedPacketHistoryTest, AckRangesHighestFirst) {
  ReceivedPacketHistory h;
  for (uint64_t n : {1, 2, 3, 6, 7, 8}) h.ReceivedPacket(n);
  auto r = h.GetAckRanges();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (wire::AckRange{6, 8}));
  EXPECT_EQ(r[1], (wire::AckRange{1, 3}));
}

// Random arrival orders against a plain set: the ranges are exactly the set's runs.
TEST(ReceivedPacketHistoryTest, MatchesSetUnderRandomOrder) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 50; ++round) {
    ReceivedPacketHistory h;
    std::set<uint64_t> ref;
    for (int i = 0; i < 400; ++i) {
      // 400 draws from 300 values must repeat some numbers, and a number trimmed earlier may come
      // back as new.
      uint64_t n = 1 + rng() % 300;
      h.ReceivedPacket(n);
      ref.insert(n);
      if (rng() % 50 == 0) {
        uint64_t p = rng() % 100;
        h.DeleteUpTo(p);
        // upper_bound finds the first number above p, so p itself is erased too, as in DeleteUpTo.
        ref.erase(ref.begin(), ref.upper_bound(p));
      }
    }
    Ranges want;
    for (uint64_t n : ref) {
      if (!want.empty() && want.back().End + 1 == n) {
        want.back().End = n;
      } else {
        want.push_back({n, n});
      }
    }
    ASSERT_EQ(h.Ranges(), want) << "round " << round;
    ASSERT_TRUE(RangesDisjoint(h.Ranges()));
    // 0 and 301 are never added, so a miss is checked at both outer edges.
    for (uint64_t n = 0; n <= 301; ++n) {
      ASSERT_EQ(h.Contains(n), ref.count(n) == 1) << "round " << round << " number " << n;
    }
  }
}

}  // namespace
}  // namespace quic::ackhandler
