/*
 * Hands out rising packet numbers and leaves a gap at each skip point: Pop steps over the point as
 * soon as the next number reaches it, then draws a new one.
 */
#include "quic/packet_number_generator.h"

#include "base/os/random.h"

namespace quic {

namespace {

base::Result<uint16_t> SystemRandom16() {
  uint8_t b[2];
  BASE_RETURN_IF_ERROR(base::os::RandomBytes(b, sizeof b));
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

PacketNumberGenerator::PacketNumberGenerator(protocol::PacketNumber initial,
                                             protocol::PacketNumber averagePeriod,
                                             protocol::PacketNumber nextToSkip,
                                             RandomSource random)
    : averagePeriod_(averagePeriod),
      next_(initial),
      nextToSkip_(nextToSkip),
      random_(random ? std::move(random) : RandomSource(SystemRandom16)) {}

protocol::PacketNumber PacketNumberGenerator::Pop() {
  const protocol::PacketNumber n = next_;
  ++next_;
  if (next_ == nextToSkip_) {
    ++next_;
    GenerateNewSkip();
  }
  return n;
}

void PacketNumberGenerator::GenerateNewSkip() {
  base::Result<uint16_t> r = random_();
  // The old point is already behind next_, so after a failed draw no further number is skipped.
  if (!r) return;
  // With an average period of 500 the draw adds 0 to 998, so the new point lies 2 to 1000 past
  // next_.
  nextToSkip_ = next_ + 2 + static_cast<protocol::PacketNumber>(*r) * (averagePeriod_ - 1) / 32767;
}

}  // namespace quic
