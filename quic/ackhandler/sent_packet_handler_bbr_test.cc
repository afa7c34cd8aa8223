// The handler driving a real BBR controller on a manual clock: what the controller learns
// from a path's first flight and from a flight after an idle period depends on the bytes in
// flight the handler reports with each send.
#include <gtest/gtest.h>

#include "quic/congestion/bbr_sender.h"
#include "quic/congestion/send_algorithm_choice.h"
#include "quic/test_tools/sent_packet_handler_fixture.h"

namespace quic::ackhandler::testing {
namespace {

constexpr ByteCount kLen = 1000;

struct BbrPath {
  BbrPath() : rtt(std::make_shared<congestion::RTTStats>()) {
    auto choice = congestion::ChooseSendAlgorithm(
        {"bbr", 0}, clock, rtt, [this] { return handler->GetBytesInFlight(); }, nullptr,
        [] { return uint64_t{0}; });
    bbr = std::dynamic_pointer_cast<congestion::BbrSender>(choice.controller);
    handler = NewSentPacketHandler(
        rtt, choice.controller, "bbr", [](Time, uint32_t) { return false; }, 0, clock);
  }

  // `n` stream packets sent back to back now, all acknowledged together `rttMs` later.
  void Flight(int n, int64_t rttMs) {
    PacketNumber first = next;
    for (int i = 0; i < n; ++i) {
      Packet p;
      p.PacketNumber = next++;
      p.Frames = {MakeFrame("stream")};
      p.Length = kLen;
      ASSERT_FALSE(handler->SentPacket(std::move(p)));
    }
    clock.Advance(Ms(rttMs));
    wire::AckFrame f;
    f.LargestAcked = next - 1;
    f.LowestAcked = first;
    ASSERT_FALSE(handler->ReceivedAck(f, ackCarrier++, clock.Now()));
    ASSERT_EQ(handler->GetBytesInFlight(), 0u);
  }

  base::ManualClock clock;
  std::shared_ptr<congestion::RTTStats> rtt;
  std::shared_ptr<congestion::BbrSender> bbr;
  std::unique_ptr<SentPacketHandler> handler;
  PacketNumber next = 1;
  PacketNumber ackCarrier = 1;
};

TEST(SentPacketHandlerBbr, FirstFlightGivesTheBaseRtt) {
  BbrPath p;
  ASSERT_NE(p.bbr, nullptr);
  p.Flight(10, 3);
  EXPECT_EQ(p.bbr->MinRtt(), Ms(3));
  // 10 packets delivered within the 3 ms after the flight's first send.
  EXPECT_EQ(p.bbr->BestBandwidth(), congestion::BandwidthFromDelta(10 * kLen, Ms(3)));
}

TEST(SentPacketHandlerBbr, AFlightAfterIdleIsMeasuredFromItsOwnStart) {
  BbrPath p;
  p.Flight(2, 3);
  p.clock.Advance(base::Duration::Seconds(2));
  // Measured from the last ACK before the pause, this flight would look like 40 kbit/s.
  p.Flight(20, 3);
  EXPECT_EQ(p.bbr->BestBandwidth(), congestion::BandwidthFromDelta(20 * kLen, Ms(3)));
  EXPECT_EQ(p.bbr->MinRtt(), Ms(3));
}

}  // namespace
}  // namespace quic::ackhandler::testing
