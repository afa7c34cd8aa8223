#include "quic/congestion/connection_states.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace quic::congestion {
namespace {

ConnectionStateOnSentPacket Record(PacketNumber pn, ByteCount size) {
  ConnectionStateOnSentPacket s;
  s.packetNumber = pn;
  s.size = size;
  s.sendTime = base::Time::FromNanos(static_cast<int64_t>(pn) * 1000 + 1);
  return s;
}

// Random sends (mostly in order, with skipped numbers, far jumps and now and then an older
// number), acknowledgements and losses in random order, cuts and clears, each step checked
// against a hash map: every answer and the size must agree, and a record found must be the
// one inserted.
TEST(ConnectionStatesTest, AgreesWithAHashMapUnderRandomUse) {
  std::mt19937_64 rng(11);
  ConnectionStates states;
  std::unordered_map<PacketNumber, ByteCount> model;
  PacketNumber next = 1;
  auto pick = [&](PacketNumber lo, PacketNumber hi) {
    return std::uniform_int_distribution<PacketNumber>(lo, hi)(rng);
  };
  for (int step = 0; step < 60000; ++step) {
    const int op = static_cast<int>(pick(0, 99));
    if (op < 45) {
      PacketNumber pn = next;
      const int kind = static_cast<int>(pick(0, 99));
      if (kind < 5) pn += pick(1, 5);                     // skipped numbers
      if (kind == 5) pn += pick(1000, 1u << 20);          // a far jump
      if (kind == 6 && next > 1) pn = pick(next > 50 ? next - 50 : 1, next - 1);  // older
      if (pn >= next) next = pn + 1;
      const ByteCount size = pick(1, 1400);
      const bool added = model.emplace(pn, size).second;
      ASSERT_EQ(states.Insert(Record(pn, size)), added) << "step " << step << " pn " << pn;
    } else if (op < 90) {
      // Mostly a recent number, which may or may not be outstanding.
      const PacketNumber pn = pick(next > 300 ? next - 300 : 1, next);
      auto it = model.find(pn);
      const ConnectionStateOnSentPacket* got = states.Get(pn);
      ASSERT_EQ(got != nullptr, it != model.end()) << "step " << step << " pn " << pn;
      if (got) {
        EXPECT_EQ(got->packetNumber, pn);
        EXPECT_EQ(got->size, it->second);
        EXPECT_EQ(got->sendTime, Record(pn, 0).sendTime);
      }
      ASSERT_EQ(states.Remove(pn), model.erase(pn) > 0) << "step " << step;
    } else if (op < 98) {
      const PacketNumber pn = pick(1, next + 10);
      ASSERT_EQ(states.Get(pn) != nullptr, model.count(pn) > 0) << "step " << step;
    } else if (op == 98) {
      const PacketNumber below = pick(next > 500 ? next - 500 : 1, next);
      states.RemoveBelow(below);
      std::erase_if(model, [&](auto& e) { return e.first < below; });
    } else if (pick(0, 9) == 0) {
      states.Clear();
      model.clear();
    }
    ASSERT_EQ(states.Size(), model.size()) << "step " << step;
    ASSERT_LE(states.SlotsInUse(), 2 * states.Size() + 64) << "step " << step;
  }
  for (const auto& [pn, size] : model) {
    const ConnectionStateOnSentPacket* got = states.Get(pn);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->size, size);
  }
}

// A record that is never acknowledged must not make the holes behind it pile up.
TEST(ConnectionStatesTest, HolesBehindAnOutstandingRecordDoNotPileUp) {
  ConnectionStates states;
  ASSERT_TRUE(states.Insert(Record(1, 100)));
  ASSERT_TRUE(states.Insert(Record(2, 100)));
  // The newest stays outstanding too, so each removal leaves a hole between the two.
  for (PacketNumber pn = 3; pn < 200000; ++pn) {
    ASSERT_TRUE(states.Insert(Record(pn, 100)));
    ASSERT_TRUE(states.Remove(pn - 1));
    ASSERT_LE(states.SlotsInUse(), 2 * states.Size() + 64);
  }
  ASSERT_TRUE(states.Remove(199999));
  EXPECT_EQ(states.Size(), 1u);
  ASSERT_NE(states.Get(1), nullptr);
  // Packets keep flowing behind the stuck one and every lookup still answers.
  ASSERT_TRUE(states.Insert(Record(200000, 7)));
  ASSERT_NE(states.Get(200000), nullptr);
  EXPECT_EQ(states.Get(199999), nullptr);
}

}  // namespace
}  // namespace quic::congestion
