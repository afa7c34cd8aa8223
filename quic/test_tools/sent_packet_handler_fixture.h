// Shared fixture of the sent-packet handler tests: a manual clock, the path's RTT statistics,
// a recording controller and helpers that check after every step that bytes in flight equal
// the sum of the history's records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "quic/test_tools/recording_controller.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/ackhandler/sent_packet_handler_impl.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"

namespace quic::ackhandler::testing {

using base::Duration;
using base::Time;
using PNs = std::vector<PacketNumber>;

inline Duration Ms(int64_t n) { return Duration::Milliseconds(n); }

// Frames are default-constructed, since the kind is what a test chooses here. An unknown name
// fails the test without stopping it and yields null.
inline FramePtr MakeFrame(const std::string& kind) {
  if (kind == "stream") return std::make_shared<wire::StreamFrame>();
  if (kind == "ack") return std::make_shared<wire::AckFrame>();
  if (kind == "stop_waiting") return std::make_shared<wire::StopWaitingFrame>();
  if (kind == "ping") return std::make_shared<wire::PingFrame>();
  if (kind == "window_update") return std::make_shared<wire::WindowUpdateFrame>();
  if (kind == "path_info") return std::make_shared<wire::PathInfoFrame>();
  if (kind == "datagram") return std::make_shared<wire::DatagramFlowFrame>();
  if (kind == "datagram_ack") {
    auto d = std::make_shared<wire::DatagramFlowFrame>();
    // This flag is the one difference from the plain "datagram" kind.
    d->AckPresent = true;
    return d;
  }
  ADD_FAILURE() << "unknown frame kind " << kind;
  return nullptr;
}

class SentHandlerFixture {
 public:
  explicit SentHandlerFixture(bool batched = false, std::string cc = "bbr")
      : rtt(std::make_shared<congestion::RTTStats>()),
        controller(std::make_shared<RecordingController>(batched)) {
    // These limits are set before the handler is built, so it sees them from its first use of the
    // statistics.
    rtt->SetMinDelayUntilLost(Ms(150));
    rtt->SetMaxDelayUntilFailed(Ms(460));
    rtt->SetTimeReorderingFraction(0.25);
    t0 = clock.Now();
    // The controller logs event times as t - epoch, so sharing t0 puts its lines on the same time
    // base as rtoCalls and AlarmAt.
    controller->epoch = t0;
    handler = NewSentPacketHandler(
        rtt, controller, cc,
        [this](Time last, uint32_t count) {
          // The lambda reads giveUp through this at each call, so a test can change the answer
          // midway. For the same reason the fixture must stay at the address where it was built.
          rtoCalls.push_back(base::Sprintf("%v %d", last - t0, count));
          return giveUp;
        },
        0, clock);
    // A non-owning view of the object handler owns, used to reach the history and the reinject
    // list. It would be null if the factory returned another type.
    impl = dynamic_cast<SentPacketHandlerImpl*>(handler.get());
  }

  // Bytes in flight equal the history's sum, and the debug figures agree.
  void CheckInvariant() const {
    ByteCount sum = 0;
    const PacketList& l = impl->History().List();
    size_t n = l.Len();
    auto e = l.Front();
    // Starting from 0 also demands that the first number be at least 1. Numbers must rise strictly
    // but may have gaps: 1, 3, 7 passes, while 3, 3 fails.
    PacketNumber prev = 0;
    // Bounded by both the count and the iterator, so the walk ends even if the list's length and
    // links disagree.
    for (size_t i = 0; i < n && e; ++i, e = e->Next()) {
      sum += e->Value.Length;
      EXPECT_GT(e->Value.PacketNumber, prev) << "history out of order";
      prev = e->Value.PacketNumber;
    }
    EXPECT_EQ(handler->GetBytesInFlight(), sum) << "bytes in flight differ from the history";
    DebugSentPacket d = handler->GetDebugStatistics();
    EXPECT_EQ(d.BytesInFlight, sum);
    EXPECT_EQ(d.HistoryPackets, static_cast<int64_t>(n));
    // Packets queued for retransmission are counted on top of the history: with 3 in the history
    // and 2 queued, TrackedPackets must be 5.
    EXPECT_EQ(d.TrackedPackets, d.HistoryPackets + d.RetansQueueLen);
  }

  // Builds a packet with one frame per entry in kinds and hands it to the handler. The invariant
  // is checked even when the handler refuses the packet, so an error must leave the accounting
  // consistent too; the error goes back to the test to judge.
  base::Error Send(PacketNumber pn, std::vector<std::string> kinds = {"stream"},
                   ByteCount len = 1000, uint8_t flags = PacketFlagsDefault,
                   EncryptionLevel level = protocol::EncryptionForwardSecure) {
    Packet p;
    p.PacketNumber = pn;
    for (const auto& k : kinds) p.Frames.push_back(MakeFrame(k));
    p.Length = len;
    p.PacketFlags = flags;
    p.EncryptionLevel = level;
    base::Error err = handler->SentPacket(std::move(p));
    CheckInvariant();
    return err;
  }

  // Both ends are included, and the clock moves only between packets: SendRange(1, 3, Ms(10))
  // sends at 0, 10 and 20 ms from now and leaves the clock at 20, not 30.
  void SendRange(PacketNumber from, PacketNumber to, Duration gap = Duration()) {
    for (PacketNumber pn = from; pn <= to; ++pn) {
      EXPECT_FALSE(Send(pn)) << pn;
      if (!gap.IsZero() && pn != to) clock.Advance(gap);
    }
  }

  // The ranges are passed on unchecked, so a test can also feed inconsistent ones. The receive
  // time is an argument and need not match the clock; delay goes into the frame itself.
  base::Error Ack(PacketNumber largest, PacketNumber lowest, std::vector<wire::AckRange> ranges,
                  PacketNumber carrier, Time rcv, Duration delay = Duration()) {
    wire::AckFrame f;
    f.LargestAcked = largest;
    f.LowestAcked = lowest;
    f.AckRanges = std::move(ranges);
    f.DelayTime = delay;
    base::Error err = handler->ReceivedAck(f, carrier, rcv);
    CheckInvariant();
    return err;
  }

  // Unlike Ack, this takes the receive time from the clock, so advance the clock first if the time
  // matters.
  base::Error ClosePath(PacketNumber largest, PacketNumber lowest,
                        std::vector<wire::AckRange> ranges, PacketNumber carrier) {
    wire::ClosePathFrame f;
    f.LargestAcked = largest;
    f.LowestAcked = lowest;
    f.AckRanges = std::move(ranges);
    base::Error err = handler->ReceivedClosePath(f, carrier, clock.Now());
    CheckInvariant();
    return err;
  }

  void DetectLost() {
    handler->DetectLostPackets();
    CheckInvariant();
  }

  // Does not move the clock: a test that wants the alarm to be due must advance it beforehand. The
  // handler's own result is returned after the check.
  bool Alarm() {
    bool r = handler->OnAlarm();
    CheckInvariant();
    return r;
  }

  PNs History() const {
    PNs out;
    const PacketList& l = impl->History().List();
    size_t n = l.Len();
    auto e = l.Front();
    for (size_t i = 0; i < n && e; ++i, e = e->Next()) out.push_back(e->Value.PacketNumber);
    return out;
  }

  // Takes everything off the retransmission queue.
  PNs DrainRetransmissions() {
    PNs out;
    // The cap turns a queue that never empties into a wrong result instead of a hang.
    for (int i = 0; i < 10000; ++i) {
      auto p = handler->DequeuePacketForRetransmission();
      if (!p) break;
      out.push_back(p->PacketNumber);
    }
    CheckInvariant();
    return out;
  }

  // Only reads the list, in its own order, so repeated calls give the same answer, unlike
  // DrainRetransmissions.
  PNs Reinjected() const {
    PNs out;
    const PacketList& l = impl->ReinjectList();
    size_t n = l.Len();
    auto e = l.Front();
    for (size_t i = 0; i < n && e; ++i, e = e->Next()) out.push_back(e->Value.PacketNumber);
    return out;
  }

  // The alarm relative to t0; "unset" when zero.
  std::string AlarmAt() const {
    // Zero stands for no alarm, so it is caught before t0 is subtracted, which would print a
    // meaningless offset.
    Time a = handler->GetAlarmTimeout();
    return a.IsZero() ? "unset" : base::Sprintf("%v", a - t0);
  }

  // Members are destroyed in reverse order, so the clock handed to the handler outlives it.
  base::ManualClock clock;
  Time t0;
  std::shared_ptr<congestion::RTTStats> rtt;
  std::shared_ptr<RecordingController> controller;
  std::unique_ptr<SentPacketHandler> handler;
  SentPacketHandlerImpl* impl = nullptr;
  // What the handler's timeout callback answers; each call also adds a "<time since t0> <count>"
  // line to rtoCalls.
  bool giveUp = false;
  std::vector<std::string> rtoCalls;
};

}  // namespace quic::ackhandler::testing
