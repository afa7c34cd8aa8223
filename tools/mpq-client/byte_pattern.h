// The bytes a test stream carries: the AES-128-CTR key stream of a key made from the seed
// (its four bytes big-endian, then twelve zero bytes) with an all-zero initial counter block.
// Either end can make the same stream from the seed, so the reader checks what arrived without
// it being sent twice. A cipher's key stream, because the pattern is made for every byte a
// benchmark moves and the processor's AES instructions make it at several GB/s, far faster
// than the session it feeds. Shared by mpq-client and mpq-gateway.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mpq {

class BytePattern {
 public:
  explicit BytePattern(uint32_t seed) : ctx_(EVP_CIPHER_CTX_new()) {
    uint8_t key[16] = {static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>(seed >> 16),
                       static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
    const uint8_t iv[16] = {};
    if (ctx_ == nullptr || EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key, iv) != 1) {
      std::abort();  // a test tool without its cipher cannot check anything
    }
  }
  ~BytePattern() { EVP_CIPHER_CTX_free(ctx_); }
  BytePattern(const BytePattern&) = delete;
  BytePattern& operator=(const BytePattern&) = delete;

  // The next n bytes; a stream cut into any pieces gives the same bytes (the cipher keeps its
  // place inside a block between calls).
  void Fill(uint8_t* p, size_t n) {
    if (n == 0) return;  // p may then be null, which memset does not take
    std::memset(p, 0, n);
    while (n > 0) {
      const int step = static_cast<int>(n < kStep ? n : kStep);
      int out = 0;
      if (EVP_EncryptUpdate(ctx_, p, &out, p, step) != 1 || out != step) std::abort();
      p += step;
      n -= static_cast<size_t>(step);
    }
  }

 private:
  static constexpr size_t kStep = size_t{1} << 30;  // EVP takes int lengths
  EVP_CIPHER_CTX* ctx_;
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
