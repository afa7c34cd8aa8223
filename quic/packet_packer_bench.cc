// Pack+seal and open+unpack of a full 1350-byte packet holding one STREAM frame, with AES-GCM,
// and the heap allocations each packet costs once the pools are warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/clock.h"
#include "quic/fixed_key_crypto_setup.h"
#include "quic/fixed_packer_path.h"
#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/test_tools/heap_count.h"

namespace quic {
namespace {

class Session : public PackerSession {
 public:
  bool HandshakeComplete() const override { return true; }
  bool EnableDatagramRetransmit() const override { return false; }
};

// Hands the same STREAM frame, sized to fill the packet, to every packet.
class OneFrame : public PackerFrameSource {
 public:
  StreamFrameList PopStreamFrames(protocol::PathID, protocol::PacketNumber, protocol::PacketNumber,
                                  protocol::ByteCount maxBytes) override {
    if (!frame) {
      frame = std::make_shared<wire::StreamFrame>();
      frame->StreamID = 5;
      frame->Offset = 1 << 20;
      frame->Data.assign(maxBytes - *frame->MinLength(protocol::Version39), 0x42);
    }
    return {frame};
  }
  bool HasCryptoStreamFrame(protocol::PathID) override { return false; }
  StreamFramePtr PopCryptoStreamFrame(protocol::PathID, protocol::PacketNumber,
                                      protocol::ByteCount) override {
    return nullptr;
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override { return std::nullopt; }
  StreamFramePtr frame;
};

std::shared_ptr<const crypto::AEAD> Keys() {
  const base::Bytes key(16, 0x11), iv(4, 0x22);
  return *crypto::NewAEADAESGCM12(key, key, iv, iv);
}

struct Setup {
  base::ManualClock clock;
  Session session;
  OneFrame source;
  FixedKeyCryptoSetup crypto{protocol::EncryptionForwardSecure, Keys()};
  // Numbers keep a 4-byte length for the whole run, so every packet has the same room.
  FixedPackerPath path{1, 65536};
  PacketPacker packer{7, protocol::PerspectiveClient, protocol::Version39, crypto, session,
                      source, clock};
};

void Report(benchmark::State& state, long allocs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * protocol::PacketSizeLimit));
  state.counters["allocs/packet"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// Packing alone is the session loop's share of a packet; the seal runs on the path's writer.
void PackStreamPackets(benchmark::State& state, bool seal) {
  Setup s;
  for (int i = 0; i < 100; ++i) (void)s.packer.PackPacket(s.path);
  const long before = test_tools::HeapAllocations();
  for (auto _ : state) {
    base::Result<std::optional<PackedPacket>> p = s.packer.PackPacket(s.path);
    if (!p || !*p || (*p)->raw.Len() != protocol::PacketSizeLimit) {
      state.SkipWithError("packet not full");
      return;
    }
    if (seal) {
      base::Result<base::ByteSpan> wire = (*p)->raw.WireBytes();
      if (!wire) {
        state.SkipWithError("seal failed");
        return;
      }
      benchmark::DoNotOptimize(wire->data());
    }
  }
  Report(state, test_tools::HeapAllocations() - before);
}
void BM_PackSealStreamPacket(benchmark::State& state) { PackStreamPackets(state, true); }
BENCHMARK(BM_PackSealStreamPacket);
void BM_PackStreamPacket(benchmark::State& state) { PackStreamPackets(state, false); }
BENCHMARK(BM_PackStreamPacket);

void BM_OpenUnpackStreamPacket(benchmark::State& state) {
  Setup s;
  base::Result<std::optional<PackedPacket>> p = s.packer.PackPacket(s.path);
  const base::ByteSpan wire = *(*p)->raw.WireBytes();
  const base::Bytes packet(wire.begin(), wire.end());
  base::ByteReader r(packet);
  const wire::PublicHeader hdr =
      *wire::ParsePublicHeader(r, protocol::PerspectiveClient, protocol::Version39);
  const base::ByteSpan all(packet), header = all.first(r.Pos()), payload = all.subspan(r.Pos());
  FixedKeyCryptoSetup server(protocol::EncryptionForwardSecure, Keys());
  PacketUnpacker unpacker(protocol::Version39, server);
  for (int i = 0; i < 100; ++i) (void)unpacker.Unpack(header, hdr, payload);
  const long before = test_tools::HeapAllocations();
  for (auto _ : state) {
    // A record of its own per packet, as the receive path keeps one.
    UnpackedPacket u;
    if (base::Error e = unpacker.Unpack(header, hdr, payload, u); e || u.frames.size() != 1) {
      state.SkipWithError(e ? e.Text().c_str() : "not one frame");
      return;
    }
    benchmark::DoNotOptimize(u.frames[0].get());
  }
  Report(state, test_tools::HeapAllocations() - before);
}
BENCHMARK(BM_OpenUnpackStreamPacket);

}  // namespace
}  // namespace quic
