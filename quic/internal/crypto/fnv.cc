/*
 * Computes FNV-1a by xoring in each byte before multiplying by the prime; the state carries over
 * between writes, so splitting the input does not change the hash.
 */
#include "quic/internal/crypto/fnv.h"

namespace quic::crypto {

namespace {
constexpr uint64_t kPrime64 = 0x100000001b3ULL;
// 2^88 + 0x13B
constexpr unsigned __int128 kPrime128 = (static_cast<unsigned __int128>(1) << 88) + 0x13B;
// Joined from two halves because C++ has no 128-bit integer literals.
constexpr unsigned __int128 kBasis128 =
    (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
}  // namespace

void Fnv1a64::Write(base::ByteSpan data) {
  uint64_t h = h_;
  for (uint8_t b : data) {
    h ^= b;
    // Wraps modulo 2^64, as the hash requires.
    h *= kPrime64;
  }
  h_ = h;
}

Fnv1a128::Fnv1a128() : h_(kBasis128) {}

void Fnv1a128::Write(base::ByteSpan data) {
  unsigned __int128 h = h_;
  for (uint8_t b : data) {
    h ^= b;
    h *= kPrime128;
  }
  h_ = h;
}

uint64_t HashCert(base::ByteSpan data) {
  Fnv1a64 f;
  f.Write(data);
  return f.Sum();
}

}  // namespace quic::crypto
