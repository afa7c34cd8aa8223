// Arbitrary plaintext payloads through the unpacker (an AEAD that opens everything), at the
// level the first byte chooses. Whatever the bytes, it returns frames or an error and gives
// its buffer back.
#include <cstdint>
#include <cstdlib>

#include "quic/fixed_key_crypto_setup.h"
#include "quic/packet_buffer.h"
#include "quic/packet_unpacker.h"

namespace {

class OpenAnything : public quic::crypto::AEAD {
 public:
  size_t Overhead() const override { return 0; }
  base::Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, base::ByteSpan, quic::protocol::PacketNumber,
                                        base::ByteSpan) const override {
    return dst.first(0);
  }
  base::Result<base::ByteSpan> Open(std::span<uint8_t>, base::ByteSpan ciphertext,
                                    quic::protocol::PacketNumber, base::ByteSpan) const override {
    return ciphertext;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto before = quic::GetPacketBufferPoolStats().Outstanding();
  quic::FixedKeyCryptoSetup crypto(data[0] % 5, std::make_shared<OpenAnything>());
  quic::wire::PublicHeader hdr;
  hdr.PacketNumber = 1000;
  hdr.PacketNumberLen = 2;
  {
    quic::PacketUnpacker u(quic::protocol::Version39, crypto);
    auto p = u.Unpack({}, hdr, base::ByteSpan(data + 1, size - 1));
    if (p.ok()) {
      for (const auto& f : p->frames) {
        if (!f) std::abort();
      }
    } else if (!p.error()) {
      std::abort();
    }
  }
  if (quic::GetPacketBufferPoolStats().Outstanding() != before) std::abort();
  return 0;
}
