// Drives a sent-packet handler with sends, peer ACK and CLOSE_PATH frames (valid or not),
// alarms and time steps taken from the input, and checks the bookkeeping after every step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/clock.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/ackhandler/sent_packet_handler_impl.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"

namespace {

using namespace quic;
using namespace quic::ackhandler;

// Cursor over the fuzz data. Past the end byte() returns 0 instead of failing, so a step whose
// arguments are cut off still runs, with zeros for the rest.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// Aborts in release builds too, where assert would be compiled out, so the fuzzer registers a
// broken invariant as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Recounts the history by walking it and compares the result with the totals the handler keeps
// incrementally.
void CheckInvariants(const SentPacketHandlerImpl& h) {
  const PacketList& l = h.History().List();
  ByteCount sum = 0;
  PacketNumber prev = 0;
  size_t n = l.Len();
  auto e = l.Front();
  size_t seen = 0;
  // The walk stops after n + 1 elements, so a list with a cycle or with more links than its length
  // fails the seen == n check instead of looping forever.
  for (; seen < n + 1 && e; ++seen, e = e->Next()) {
    // With prev starting at 0 this demands strictly increasing numbers and also rules out a record
    // numbered 0.
    Check(e->Value.PacketNumber > prev);
    prev = e->Value.PacketNumber;
    sum += e->Value.Length;
  }
  Check(seen == n);
  Check(h.GetBytesInFlight() == sum);
  // One cap covers both places a tracked packet can wait, so moving a record from the history to
  // the retransmission queue must not raise the sum.
  Check(h.History().Len() + h.RetransmissionQueueLen() <= kMaxTrackedSentPackets);
  Check(h.ReinjectList().Len() <= kMaxReinjectPackets);
}

// Builds up to four ranges, highest first, as an ACK lists them. With largest 20, len 3 and gap 1
// the first range is 17 to 20 and the next one ends at 15, leaving 16 unacknowledged. A gap of 0
// yields ranges that touch.
std::vector<wire::AckRange> Ranges(Input& in, PacketNumber largest) {
  std::vector<wire::AckRange> out;
  int count = in.byte() % 5;
  PacketNumber top = largest;
  for (int i = 0; i < count; ++i) {
    PacketNumber len = in.byte() % 6;
    PacketNumber gap = in.byte() % 6;
    wire::AckRange r;
    r.Last = top;
    r.First = top >= len ? top - len : 0;
    out.push_back(r);
    // Stops before top would fall below 1; the subtraction on the next line relies on this.
    if (r.First <= gap + 1) break;
    top = r.First - gap - 1;
  }
  return out;
}

}  // namespace

// The first byte picks the congestion algorithm and the second the reinjection switch. After that
// each step takes one operation byte followed by that operation's arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  base::ManualClock clock;
  auto rtt = std::make_shared<congestion::RTTStats>();
  rtt->SetMinDelayUntilLost(base::Duration::Milliseconds(150));
  rtt->SetMaxDelayUntilFailed(base::Duration::Milliseconds(460));
  rtt->SetTimeReorderingFraction(0.25);
  static const char* kNames[] = {"cubic", "bbr", "none", "bbr-normal"};
  // Captured by reference, so the value set in the alarm case is what the time-out callback
  // answers from then on.
  bool giveUp = false;
  auto handler = NewSentPacketHandler(
      rtt, nullptr, kNames[in.byte() % 4], [&](base::Time, uint32_t) { return giveUp; }, 0, clock,
      [] { return uint64_t{5}; });
  auto& h = static_cast<SentPacketHandlerImpl&>(*handler);
  h.DisableReinject(in.byte() & 1);

  PacketNumber next = 1;
  PacketNumber carrier = 1;
  // The step limit bounds the run time on long inputs.
  for (int step = 0; step < 4096 && in.more(); ++step) {
    uint8_t op = in.byte();
    switch (op % 9) {
      case 0: {
        Packet p;
        // Leaves out up to two numbers before the send. With next at 5 and a byte of 2, packet 7
        // is sent, 5 and 6 are skipped, and next becomes 8.
        next += in.byte() % 3;
        p.PacketNumber = next++;
        p.Length = 100 + in.byte() * 5;
        // One byte sets three things: bits 0 and 1 the frame, bits 2 and 3 the packet flags, and
        // the upper four bits, modulo 5, the encryption level. For example, 0x25 gives a
        // WindowUpdateFrame, flags 1 and level 2.
        uint8_t kind = in.byte();
        switch (kind % 4) {
          case 0:
            p.Frames = {std::make_shared<wire::StreamFrame>()};
            break;
          case 1:
            p.Frames = {std::make_shared<wire::WindowUpdateFrame>()};
            break;
          case 2: {
            auto d = std::make_shared<wire::DatagramFlowFrame>();
            d->AckPresent = true;
            p.Frames = {d};
            break;
          }
          default:
            p.Frames = {std::make_shared<wire::PathInfoFrame>()};
        }
        p.PacketFlags = static_cast<uint8_t>((kind >> 2) % 4);
        p.EncryptionLevel = (kind >> 4) % 5;
        if (p.PacketFlags & PacketFlagTrack) {
          (void)h.SentPacket(std::move(p));
        } else {
          (void)h.SentDatagramPacket(std::move(p));
        }
        break;
      }
      case 1:
      case 2: {
        // The result can equal next, a number that has not been sent yet, so acknowledgements of
        // unsent packets are tried as well.
        PacketNumber largest = in.byte() % (next + 1);
        std::vector<wire::AckRange> ranges;
        if (in.byte() & 1) ranges = Ranges(in, largest);
        // Without ranges the lowest number lies at most 7 below the largest and is clamped at 0;
        // with ranges it must match the last, lowest one.
        PacketNumber lowest = ranges.empty()
                                  ? largest - std::min<PacketNumber>(largest, in.byte() % 8)
                                  : ranges.back().First;
        // When the bit is clear the carrier number stays as it was, so frames can arrive in a
        // packet number already used.
        if (in.byte() & 1) ++carrier;
        // Receive times lie up to 49 ms in the past, so a later frame can carry an earlier time
        // than the one before it.
        base::Time rcv = clock.Now() - base::Duration::Milliseconds(in.byte() % 50);
        if (op % 9 == 1) {
          wire::AckFrame f;
          f.LargestAcked = largest;
          f.LowestAcked = lowest;
          f.AckRanges = ranges;
          f.DelayTime = base::Duration::Milliseconds(in.byte() % 30);
          (void)h.ReceivedAck(f, carrier, rcv);
        } else {
          wire::ClosePathFrame f;
          f.LargestAcked = largest;
          f.LowestAcked = lowest;
          f.AckRanges = ranges;
          (void)h.ReceivedClosePath(f, carrier, rcv);
        }
        break;
      }
      case 3:
        clock.Advance(base::Duration::Milliseconds(in.byte()));
        break;
      case 4:
        giveUp = in.byte() & 1;
        (void)h.OnAlarm();
        break;
      case 5:
        h.DetectLostPackets();
        break;
      case 6:
        (void)h.DequeuePacketForRetransmission();
        h.GarbageReinjectPackets();
        break;
      case 7:
        // Runs for one byte value in eight, and also once the input is used up, since byte() then
        // returns 0.
        if (in.byte() % 8 == 0) h.SetInflightAsLost();
        (void)h.GetInflightPackets();
        break;
      default:
        (void)h.SendingAllowed(in.byte() & 1, kDefaultMaxTrackedPackets);
        (void)h.GetStopWaitingFrame(in.byte() & 1);
        (void)h.TimeUntilSend();
        (void)h.GetDebugStatistics();
    }
    // Errors returned above are dropped because refusing a bad frame is a valid outcome; the
    // bookkeeping has to hold after a refusal too.
    CheckInvariants(h);
  }
  return 0;
}
