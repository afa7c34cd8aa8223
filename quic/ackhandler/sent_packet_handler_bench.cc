// Cost of the per-packet work of the sent-packet handler: recording a send and processing the
// ACK that covers it, with a standing window of outstanding packets.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/clock.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic::ackhandler {
namespace {

void BM_SendAndAck(benchmark::State& state) {
  const PacketNumber window = static_cast<PacketNumber>(state.range(0));
  base::ManualClock clock;
  auto rtt = std::make_shared<congestion::RTTStats>();
  rtt->SetMinDelayUntilLost(base::Duration::Milliseconds(150));
  rtt->SetMaxDelayUntilFailed(base::Duration::Milliseconds(460));
  rtt->SetTimeReorderingFraction(0.25);
  auto h = NewSentPacketHandler(rtt, nullptr, "cubic", nullptr, 0, clock);
  auto frame = std::make_shared<wire::StreamFrame>();
  PacketNumber pn = 0;
  PacketNumber carrier = 0;
  for (auto _ : state) {
    Packet p;
    p.PacketNumber = ++pn;
    p.Length = 1350;
    p.EncryptionLevel = protocol::EncryptionForwardSecure;
    p.Frames = {frame};
    if (auto err = h->SentPacket(std::move(p))) state.SkipWithError(err.Text().c_str());
    clock.Advance(base::Duration::Microseconds(100));
    if (pn > window && pn % 2 == 0) {
      wire::AckFrame ack;
      ack.LargestAcked = pn - window;
      ack.LowestAcked = 1;
      (void)h->ReceivedAck(ack, ++carrier, clock.Now());
    }
  }
  state.counters["in_flight"] = static_cast<double>(h->GetBytesInFlight());
}
BENCHMARK(BM_SendAndAck)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace
}  // namespace quic::ackhandler
