// The bytes a test stream carries: a 32-bit Mersenne Twister from a seed, each output giving
// four bytes, least significant first. Either end can make the same stream from the seed, so
// the reader checks what arrived without it being sent twice. Shared by mpq-client and
// mpq-gateway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace mpq {

class BytePattern {
 public:
  explicit BytePattern(uint32_t seed) : rng_(seed) {}

  // The next n bytes; a stream cut into any pieces gives the same bytes. Whole words go out
  // four bytes at a time: the writer fills every buffer before it writes it, so this is on the
  // benchmark's path.
  void Fill(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i < n && left_ > 0; ++i) TakeByte(p[i]);
    for (; i + 4 <= n; i += 4) {
      const uint32_t w = static_cast<uint32_t>(rng_());
      p[i] = static_cast<uint8_t>(w);
      p[i + 1] = static_cast<uint8_t>(w >> 8);
      p[i + 2] = static_cast<uint8_t>(w >> 16);
      p[i + 3] = static_cast<uint8_t>(w >> 24);
    }
    for (; i < n; ++i) {
      if (left_ == 0) {
        word_ = static_cast<uint32_t>(rng_());
        left_ = 4;
      }
      TakeByte(p[i]);
    }
  }

 private:
  void TakeByte(uint8_t& b) {
    b = static_cast<uint8_t>(word_);
    word_ >>= 8;
    --left_;
  }

  std::mt19937 rng_;
  uint32_t word_ = 0;
  int left_ = 0;
};

// What a client asks of a source gateway on a new stream: the byte count and the seed, both
// big-endian.
inline constexpr size_t kSourceRequestSize = 12;

inline void PutSourceRequest(uint8_t out[kSourceRequestSize], uint64_t bytes, uint32_t seed) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bytes >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(seed >> (24 - 8 * i));
}

inline void GetSourceRequest(const uint8_t in[kSourceRequestSize], uint64_t& bytes,
                             uint32_t& seed) {
  bytes = 0;
  seed = 0;
  for (int i = 0; i < 8; ++i) bytes = bytes << 8 | in[i];
  for (int i = 0; i < 4; ++i) seed = seed << 8 | in[8 + i];
}

}  // namespace mpq
