#include "quic/internal/crypto/gcm_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace quic::crypto {

namespace {
EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
constexpr size_t kMaxLen = INT_MAX;
}  // namespace

base::Result<std::unique_ptr<GcmCipher>> GcmCipher::New(Direction dir, base::ByteSpan key,
                                                        size_t nonce_len, size_t tag_len) {
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) {
    cipher = EVP_aes_128_gcm();
  } else if (key.size() == 32) {
    cipher = EVP_aes_256_gcm();
  } else {
    return base::Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (tag_len < 12 || tag_len > 16 || nonce_len == 0 || nonce_len > 128) {
    return base::Error::New("cipher: incorrect tag or nonce size given to GCM");
  }
  std::unique_ptr<GcmCipher> g(new GcmCipher());
  g->dir_ = dir;
  g->nonce_len_ = nonce_len;
  g->tag_len_ = tag_len;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return base::Error::New("cipher: cannot create GCM context");
  g->ctx_ = ctx;
  int ok = dir == Direction::kSeal ? EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr)
                                   : EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  if (ok != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_len), nullptr) != 1) {
    return base::Error::New("cipher: cannot set up GCM");
  }
  ok = dir == Direction::kSeal ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr)
                               : EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr);
  if (ok != 1) return base::Error::New("cipher: cannot key GCM");
  return g;
}

GcmCipher::~GcmCipher() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

base::Error GcmCipher::Seal(uint8_t* out, base::ByteSpan nonce, base::ByteSpan plaintext,
                            base::ByteSpan ad) const {
  if (dir_ != Direction::kSeal || nonce.size() != nonce_len_ || plaintext.size() > kMaxLen ||
      ad.size() > kMaxLen) {
    return base::Error::New("cipher: invalid GCM seal call");
  }
  std::lock_guard<std::mutex> lock(mu_);
  EVP_CIPHER_CTX* ctx = Ctx(ctx_);
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return base::Error::New("cipher: GCM nonce refused");
  }
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return base::Error::New("cipher: GCM associated data refused");
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return base::Error::New("cipher: GCM encryption failed");
  }
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len_),
                          out + plaintext.size()) != 1) {
    return base::Error::New("cipher: GCM tag failed");
  }
  return {};
}

base::Error GcmCipher::Open(uint8_t* out, base::ByteSpan nonce, base::ByteSpan ciphertext,
                            base::ByteSpan ad) const {
  if (ciphertext.size() < tag_len_) return base::Error::New(kGcmAuthFailed);
  if (dir_ != Direction::kOpen || nonce.size() != nonce_len_ || ciphertext.size() > kMaxLen ||
      ad.size() > kMaxLen) {
    return base::Error::New("cipher: invalid GCM open call");
  }
  size_t body = ciphertext.size() - tag_len_;
  uint8_t tag[16];
  std::memcpy(tag, ciphertext.data() + body, tag_len_);
  bool in_place = out == ciphertext.data();

  std::lock_guard<std::mutex> lock(mu_);
  EVP_CIPHER_CTX* ctx = Ctx(ctx_);
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return base::Error::New("cipher: GCM nonce refused");
  }
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    return base::Error::New(kGcmAuthFailed);
  }
  if (body > 0 && EVP_DecryptUpdate(ctx, out, &n, ciphertext.data(), static_cast<int>(body)) != 1) {
    return base::Error::New(kGcmAuthFailed);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len_), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + body, &n) == 1) {
    return {};
  }
  if (in_place && body > 0) {
    // Counter mode is its own inverse: running the key stream again restores the ciphertext
    // for the caller's next attempt with another key.
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx, out, &n, out, static_cast<int>(body));
  } else if (body > 0) {
    std::memset(out, 0, body);
  }
  return base::Error::New(kGcmAuthFailed);
}

}  // namespace quic::crypto
