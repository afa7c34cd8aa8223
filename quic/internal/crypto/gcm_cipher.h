// One keyed AES-GCM context per direction, keyed once and reused for every packet: only the
// nonce changes per call. A mutex makes a context usable from several tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

// The text of a GCM authentication failure.
inline constexpr const char* kGcmAuthFailed = "cipher: message authentication failed";

class GcmCipher {
 public:
  enum class Direction { kSeal, kOpen };
  // `key` of 16 or 32 bytes; `nonce_len` the nonce size used on every call; `tag_len` 12..16.
  static base::Result<std::unique_ptr<GcmCipher>> New(Direction dir, base::ByteSpan key,
                                                      size_t nonce_len, size_t tag_len);
  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  size_t TagLen() const { return tag_len_; }
  struct Impl;  // the provider's cipher functions
  // Writes plaintext.size() + TagLen() bytes to out; `out` equal to plaintext.data() or disjoint.
  base::Error Seal(uint8_t* out, base::ByteSpan nonce, base::ByteSpan plaintext,
                   base::ByteSpan ad) const;
  // Writes ciphertext.size() - TagLen() bytes to out; `out` equal to ciphertext.data() or
  // disjoint. On failure bytes written in place are restored.
  base::Error Open(uint8_t* out, base::ByteSpan nonce, base::ByteSpan ciphertext,
                   base::ByteSpan ad) const;

 private:
  GcmCipher() = default;
  const Impl* impl_ = nullptr;
  void* ctx_ = nullptr;  // the provider's cipher context
  Direction dir_ = Direction::kSeal;
  size_t nonce_len_ = 12;
  size_t tag_len_ = 16;
  mutable std::mutex mu_;
};

}  // namespace quic::crypto
