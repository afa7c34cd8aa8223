#include "quic/ackhandler/received_packet_handler.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quic/test_tools/ack_frame_check.h"

namespace quic::ackhandler {
namespace {

using base::Duration;
using base::Time;

constexpr bool kRetrans = true;
constexpr bool kNoRetrans = false;

class ReceivedPacketHandlerTest : public ::testing::Test {
 protected:
  ReceivedPacketHandlerTest()
      : rtt_(std::make_shared<congestion::RTTStats>()),
        h_(NewReceivedPacketHandler(clock_, rtt_)) {}

  void Recv(uint64_t pn, bool retrans = kRetrans, uint8_t kind = kPacketKindStream) {
    ASSERT_TRUE(h_->ReceivedPacket(pn, 1280, retrans, kind).ok());
  }
  // Receives and takes the ACK of packet 1, as every path's first exchange does.
  void FirstAck() {
    Recv(1);
    ASSERT_NE(h_->GetAckFrame(), nullptr);
  }
  void SetMinRTT(Duration d) { rtt_->UpdateRTT(d, Duration(), clock_.Now()); }

  base::ManualClock clock_;
  std::shared_ptr<congestion::RTTStats> rtt_;
  std::unique_ptr<ReceivedPacketHandler> h_;
};

TEST_F(ReceivedPacketHandlerTest, FirstPacketQueuesAck) {
  Recv(1);
  EXPECT_TRUE(h_->GetAlarmTimeout().IsZero());
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 1u);
  EXPECT_EQ(ack->LowestAcked, 1u);
  EXPECT_TRUE(ack->AckRanges.empty());
  EXPECT_EQ(ack->PacketReceivedTime, clock_.Now());
  EXPECT_EQ(h_->GetAckFrame(), nullptr);
}

// A number seen before, or at or below the lower limit, is a duplicate; a replay still counts
// for the ACK, which then covers it again.
TEST_F(ReceivedPacketHandlerTest, DuplicatesAreKnownAndStillAcknowledged) {
  for (uint64_t pn : {1, 2, 3, 7}) Recv(pn);
  h_->SetLowerLimit(1);
  struct Case {
    uint64_t pn;
    bool duplicate;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false}, Case{6, false},
                       Case{7, true}, Case{8, false}}) {
    EXPECT_EQ(h_->IsDuplicate(c.pn), c.duplicate) << c.pn;
  }
  ASSERT_NE(h_->GetAckFrame(), nullptr);
  const uint64_t before = h_->GetStatistics().packets;
  Recv(7);
  EXPECT_EQ(h_->GetStatistics().packets, before + 1);
  clock_.Advance(Duration::Seconds(1));
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 7u);
}

// With a min RTT of 200 ms or more, so that the eighth-RTT shortcut (the range [1, 2] starts
// at the last ACK's largest) does not come earlier than 25 ms.
TEST_F(ReceivedPacketHandlerTest, SecondRetransmittableQueuesBelow100) {
  SetMinRTT(Duration::Milliseconds(200));
  FirstAck();
  Time now = clock_.Now();
  Recv(2);
  EXPECT_EQ(h_->GetAlarmTimeout(), now + Duration::Milliseconds(25));
  EXPECT_EQ(h_->GetAckFrame(), nullptr);
  Recv(3);
  EXPECT_TRUE(h_->GetAlarmTimeout().IsZero());
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 3u);
  EXPECT_EQ(ack->LowestAcked, 1u);
}

TEST_F(ReceivedPacketHandlerTest, AlarmFiresAfterDelay) {
  SetMinRTT(Duration::Milliseconds(400));
  FirstAck();
  Recv(2);
  clock_.Advance(Duration::Milliseconds(24));
  EXPECT_EQ(h_->GetAckFrame(), nullptr);
  clock_.Advance(Duration::Milliseconds(1));
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 2u);
  EXPECT_TRUE(h_->GetAlarmTimeout().IsZero());
}

// The send pass asks with the reading its packet was gated at, which the clock may have passed.
TEST_F(ReceivedPacketHandlerTest, AckDueAtTheGivenTimeNotTheClocks) {
  SetMinRTT(Duration::Milliseconds(400));
  FirstAck();
  const Time due = clock_.Now() + Duration::Milliseconds(25);
  Recv(2);
  clock_.Advance(Duration::Milliseconds(30));
  EXPECT_EQ(h_->GetAckFrame(due - Duration::Nanoseconds(1)), nullptr);
  EXPECT_EQ(h_->GetAlarmTimeout(), due);
  auto ack = h_->GetAckFrame(due);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 2u);
}

// Above 100 the tenth retransmittable packet queues the ACK; the alarm before it is the
// smaller of a quarter min RTT and 25 ms.
TEST_F(ReceivedPacketHandlerTest, DecimationAbove100) {
  struct Case {
    Duration min_rtt;
    Duration want_delay;
  };
  const Case cases[] = {{Duration::Milliseconds(40), Duration::Milliseconds(10)},
                        {Duration::Milliseconds(200), Duration::Milliseconds(25)},
                        {Duration::Microseconds(1003), Duration::Nanoseconds(250750)}};
  for (const auto& c : cases) {
    rtt_ = std::make_shared<congestion::RTTStats>();
    h_ = NewReceivedPacketHandler(clock_, rtt_);
    SetMinRTT(c.min_rtt);
    for (uint64_t pn = 1; pn <= 200; ++pn) Recv(pn);
    ASSERT_NE(h_->GetAckFrame(), nullptr);
    clock_.Advance(c.min_rtt);
    Time now = clock_.Now();
    for (uint64_t pn = 201; pn <= 209; ++pn) {
      Recv(pn);
      EXPECT_FALSE(h_->GetAlarmTimeout().IsZero());
    }
    EXPECT_EQ(h_->GetAlarmTimeout(), now + c.want_delay) << c.min_rtt.Nanos();
    EXPECT_EQ(h_->GetAckFrame(), nullptr);
    Recv(210);
    EXPECT_TRUE(h_->GetAlarmTimeout().IsZero());
    auto ack = h_->GetAckFrame();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->LargestAcked, 210u);
  }
}

// The highest range starting at the last ACK's largest counts as new at the top, so a short
// min RTT brings the alarm forward; with no RTT sample yet it is due at once.
TEST_F(ReceivedPacketHandlerTest, TopRangeAtLastLargestShortensAlarm) {
  const struct {
    Duration min_rtt;
    Duration want;
  } cases[] = {{Duration(), Duration()},
               {Duration::Milliseconds(40), Duration::Milliseconds(5)},
               {Duration::Milliseconds(100), Duration::Microseconds(12500)},
               {Duration::Milliseconds(300), Duration::Milliseconds(25)}};
  for (const auto& c : cases) {
    rtt_ = std::make_shared<congestion::RTTStats>();
    h_ = NewReceivedPacketHandler(clock_, rtt_);
    if (!c.min_rtt.IsZero()) SetMinRTT(c.min_rtt);
    FirstAck();
    Recv(2);
    EXPECT_EQ(h_->GetAlarmTimeout(), clock_.Now() + c.want) << c.min_rtt.Nanos();
  }
}

TEST_F(ReceivedPacketHandlerTest, PreviouslyMissingQueuesAck) {
  FirstAck();
  Recv(3);
  Recv(4);
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  ASSERT_EQ(ack->AckRanges.size(), 2u);
  Recv(2, kNoRetrans);  // reported missing: queued even without retransmittable frames
  auto again = h_->GetAckFrame();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->LowestAcked, 1u);
  EXPECT_TRUE(again->AckRanges.empty());
}

TEST_F(ReceivedPacketHandlerTest, NewGapAtTopUsesEighthMinRTT) {
  SetMinRTT(Duration::Milliseconds(40));
  for (uint64_t pn = 1; pn <= 100; ++pn) Recv(pn);
  ASSERT_NE(h_->GetAckFrame(), nullptr);
  Time now = clock_.Now();
  Recv(105);
  EXPECT_EQ(h_->GetAlarmTimeout(), now + Duration::Milliseconds(5));
}

TEST_F(ReceivedPacketHandlerTest, MinRTTZeroAlarmsDueAtOnce) {
  for (uint64_t pn = 1; pn <= 150; ++pn) Recv(pn);
  ASSERT_NE(h_->GetAckFrame(), nullptr);
  Recv(151);
  EXPECT_EQ(h_->GetAlarmTimeout(), clock_.Now());
  EXPECT_NE(h_->GetAckFrame(), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, NonRetransmittableNeverQueues) {
  FirstAck();
  for (uint64_t pn = 2; pn <= 30; ++pn) Recv(pn, kNoRetrans, kPacketKindOther);
  EXPECT_TRUE(h_->GetAlarmTimeout().IsZero());
  EXPECT_EQ(h_->GetAckFrame(), nullptr);
  // They are acknowledged with the next ACK.
  Recv(31);
  Recv(32);
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LowestAcked, 1u);
  EXPECT_EQ(ack->LargestAcked, 32u);
  EXPECT_TRUE(ack->AckRanges.empty());
}

TEST_F(ReceivedPacketHandlerTest, PacketZeroFailsAndCountsNothing) {
  auto e = h_->ReceivedPacket(0, 1000, kRetrans, kPacketKindStream);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Text(), "ReceivedPacketHandler: Invalid packet number");
  EXPECT_EQ(e.Kind(), base::ErrorKind::kPlain);
  auto s = h_->GetStatistics();
  EXPECT_EQ(s.packets, 0u);
  EXPECT_EQ(s.traffics, 0u);
  EXPECT_EQ(h_->GetAckFrame(), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, DuplicateCountedAndDecided) {
  FirstAck();
  Recv(2);
  Recv(2);  // the second retransmittable packet since the ACK, even as a duplicate
  EXPECT_EQ(h_->GetStatistics().packets, 3u);
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 2u);
}

TEST_F(ReceivedPacketHandlerTest, Counters) {
  ASSERT_TRUE(h_->ReceivedPacket(1, 100, kRetrans, kPacketKindStream).ok());
  ASSERT_TRUE(h_->ReceivedPacket(2, 200, kRetrans, kPacketKindDatagram).ok());
  ASSERT_TRUE(h_->ReceivedPacket(3, 300, kNoRetrans, kPacketKindOther).ok());
  ASSERT_TRUE(h_->ReceivedDatagramPacket(400, kPacketKindDatagram).ok());
  ASSERT_TRUE(h_->ReceivedDatagramPacket(500, kPacketKindStream).ok());
  auto s = h_->GetStatistics();
  EXPECT_EQ(s.packets, 5u);
  EXPECT_EQ(s.traffics, 1500u);
  EXPECT_EQ(s.datagramPackets, 2u);
  EXPECT_EQ(s.datagramTraffics, 600u);
  EXPECT_EQ(s.streamPackets, 1u);
  EXPECT_EQ(s.streamTraffics, 100u);
  EXPECT_EQ(h_->GetDebugStatistics().LargestObserved, 3u);
}

TEST_F(ReceivedPacketHandlerTest, LowerLimit) {
  Recv(3);
  for (uint64_t pn = 5; pn <= 12; ++pn) Recv(pn);
  h_->SetLowerLimit(10);
  auto d = h_->GetDebugStatistics();
  EXPECT_EQ(d.LowerLimit, 10u);
  EXPECT_EQ(d.PacketHistory, 1u);
  auto cp = h_->GetClosePathFrame();
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->LowestAcked, 11u);
  EXPECT_EQ(cp->LargestAcked, 12u);
  // At or below the limit: raises the largest but is not recorded.
  auto fresh = NewReceivedPacketHandler(clock_, rtt_);
  fresh->SetLowerLimit(10);
  ASSERT_TRUE(fresh->ReceivedPacket(7, 100, kRetrans, kPacketKindStream).ok());
  EXPECT_EQ(fresh->GetDebugStatistics().LargestObserved, 7u);
  EXPECT_EQ(fresh->GetDebugStatistics().PacketHistory, 0u);
  EXPECT_EQ(fresh->GetAckFrame(), nullptr);
  EXPECT_EQ(fresh->GetClosePathFrame(), nullptr);
}

TEST_F(ReceivedPacketHandlerTest, EverythingForgottenLeavesStateUnchanged) {
  Recv(1);
  Recv(2);
  h_->SetLowerLimit(5);
  EXPECT_EQ(h_->GetAckFrame(), nullptr);
  Recv(6);
  // Still no ACK produced before, so 6 queues and the ACK covers only it.
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LowestAcked, 6u);
  EXPECT_EQ(ack->LargestAcked, 6u);
}

TEST_F(ReceivedPacketHandlerTest, HistoryLimitCounted) {
  for (uint64_t i = 0; i <= kMaxReceivedRanges; ++i) Recv(2 * i + 1, kNoRetrans);
  auto d = h_->GetDebugStatistics();
  EXPECT_EQ(d.PacketHistory, kMaxReceivedRanges);
  EXPECT_EQ(d.OutstandingCnt, 1u);
}

TEST_F(ReceivedPacketHandlerTest, TwoBlocksHighestFirst) {
  for (uint64_t pn : {1, 2, 3, 6, 7, 8}) Recv(pn);
  clock_.Advance(Duration::Milliseconds(25));
  auto ack = h_->GetAckFrame();
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->LargestAcked, 8u);
  EXPECT_EQ(ack->LowestAcked, 1u);
  ASSERT_EQ(ack->AckRanges.size(), 2u);
  EXPECT_EQ(ack->AckRanges[0], (wire::AckRange{6, 8}));
  EXPECT_EQ(ack->AckRanges[1], (wire::AckRange{1, 3}));
  EXPECT_TRUE(CheckAckFrameValid(*ack).ok());
  auto cp = h_->GetClosePathFrame();
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->AckRanges, ack->AckRanges);
}

TEST_F(ReceivedPacketHandlerTest, ClosePathDoesNotTouchAckState) {
  FirstAck();
  Recv(2);
  Time alarm = h_->GetAlarmTimeout();
  ASSERT_NE(h_->GetClosePathFrame(), nullptr);
  EXPECT_EQ(h_->GetAlarmTimeout(), alarm);
  Recv(3);
  EXPECT_NE(h_->GetAckFrame(), nullptr);
}

// Random arrival with reordering, duplicates, gaps and lower limits: every frame produced
// passes the wire parser's rules and acknowledges only numbers that arrived above the limit.
TEST_F(ReceivedPacketHandlerTest, EveryAckValidUnderRandomArrivals) {
  std::mt19937_64 rng(5);
  SetMinRTT(Duration::Milliseconds(20));
  for (int run = 0; run < 20; ++run) {
    h_ = NewReceivedPacketHandler(clock_, rtt_);
    std::set<uint64_t> got;
    uint64_t limit = 0;
    uint64_t next = 1;
    int acks = 0;
    for (int i = 0; i < 3000; ++i) {
      uint64_t pn = next;
      uint64_t r = rng() % 100;
      if (r < 10 && next > 40) {
        pn = next - 1 - rng() % 40;  // late or duplicate
      } else {
        next += (r < 20 ? 2 + rng() % 400 : 1);  // sometimes a gap, some beyond one gap byte
        pn = next - 1;
      }
      if (pn == 0) continue;
      ASSERT_TRUE(h_->ReceivedPacket(pn, 1000, rng() % 4 != 0, kPacketKindStream).ok());
      if (pn > limit) got.insert(pn);
      if (rng() % 200 == 0 && next > 100) {
        limit = next - 100;
        h_->SetLowerLimit(limit);
        got.erase(got.begin(), got.upper_bound(limit));
      }
      clock_.Advance(Duration::Microseconds(static_cast<int64_t>(rng() % 3000)));
      auto ack = h_->GetAckFrame();
      if (ack == nullptr) continue;
      ++acks;
      ASSERT_TRUE(CheckAckFrameValid(*ack).ok()) << CheckAckFrameValid(*ack).Text();
      ASSERT_GT(ack->LowestAcked, limit);
      std::vector<wire::AckRange> ranges = ack->AckRanges;
      if (ranges.empty()) ranges.push_back({ack->LowestAcked, ack->LargestAcked});
      for (const auto& rg : ranges) {
        for (uint64_t n = rg.First; n <= rg.Last; ++n) ASSERT_TRUE(got.count(n)) << n;
      }
    }
    EXPECT_GT(acks, 100);
  }
}

}  // namespace
}  // namespace quic::ackhandler
