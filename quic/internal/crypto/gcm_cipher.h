// AES-GCM for one key and direction, keyed once: only the nonce changes per call. Tasks that
// seal or open at once (path writers, socket readers, the loop) each take a keyed context of
// their own from a few spares, so no call waits for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <atomic>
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
  // A keyed context for one call: a spare, or a copy of the keyed original when every spare is
  // in use. Give it back with Release.
  void* Acquire() const;
  void Release(void* ctx) const;
  struct Lease {
    const GcmCipher* g;
    void* ctx;
    ~Lease() { g->Release(ctx); }
  };

  // Contexts kept for reuse: as many as tasks that ever called at once, up to this.
  static constexpr int kSpares = 8;
  const Impl* impl_ = nullptr;
  void* keyed_ = nullptr;  // the provider's context as keyed; only copied, never used for a call
  mutable std::atomic<void*> spares_[kSpares] = {};
  Direction dir_ = Direction::kSeal;
  size_t nonce_len_ = 12;
  size_t tag_len_ = 16;
};

}  // namespace quic::crypto
