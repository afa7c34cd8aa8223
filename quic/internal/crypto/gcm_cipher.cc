// AES-GCM through the provider's own cipher functions. The EVP layer in front of them asks the
// provider for the nonce length on every re-initialisation and builds a parameter list for
// every tag get or set: a fifth of the instructions of a packet's seal and open. The provider
// functions are the library's public provider interface, fetched once per key size; the
// fetched cipher is kept, so the provider that serves them stays loaded.
#include "quic/internal/crypto/gcm_cipher.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <climits>
#include <cstring>
#include <string>

namespace quic::crypto {

struct GcmCipher::Impl {
  EVP_CIPHER* cipher = nullptr;  // never freed: it holds the provider these functions live in
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_dupctx_fn* dupctx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;

  bool Complete() const {
    return newctx && freectx && dupctx && einit && dinit && update && final && getParams && setParams;
  }
};

namespace {

constexpr size_t kMaxLen = INT_MAX;

bool NamedIn(const char* names, const std::string& name) {
  return (std::string(":") + names + ":").find(":" + name + ":") != std::string::npos;
}

// The provider functions of the named cipher, or nullptr when the library does not offer them.
const GcmCipher::Impl* Load(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!cipher) return nullptr;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  auto* impl = new GcmCipher::Impl();
  impl->cipher = cipher;
  impl->provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  int noCache = 0;
  const OSSL_ALGORITHM* algs =
      OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
    if (!NamedIn(a->algorithm_names, name)) continue;
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: impl->newctx = OSSL_FUNC_cipher_newctx(d); break;
        case OSSL_FUNC_CIPHER_FREECTX: impl->freectx = OSSL_FUNC_cipher_freectx(d); break;
        case OSSL_FUNC_CIPHER_DUPCTX: impl->dupctx = OSSL_FUNC_cipher_dupctx(d); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: impl->einit = OSSL_FUNC_cipher_encrypt_init(d); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: impl->dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
        case OSSL_FUNC_CIPHER_UPDATE: impl->update = OSSL_FUNC_cipher_update(d); break;
        case OSSL_FUNC_CIPHER_FINAL: impl->final = OSSL_FUNC_cipher_final(d); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          impl->getParams = OSSL_FUNC_cipher_get_ctx_params(d);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          impl->setParams = OSSL_FUNC_cipher_set_ctx_params(d);
          break;
        default: break;
      }
    }
    break;
  }
  if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  if (!impl->Complete()) {
    delete impl;
    EVP_CIPHER_free(cipher);
    return nullptr;
  }
  return impl;
}

const GcmCipher::Impl* ImplFor(size_t keyLen) {
  static const GcmCipher::Impl* const aes128 = Load("AES-128-GCM");
  static const GcmCipher::Impl* const aes256 = Load("AES-256-GCM");
  return keyLen == 16 ? aes128 : aes256;
}

}  // namespace

base::Result<std::unique_ptr<GcmCipher>> GcmCipher::New(Direction dir, base::ByteSpan key,
                                                        size_t nonce_len, size_t tag_len) {
  if (key.size() != 16 && key.size() != 32) {
    return base::Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (tag_len < 12 || tag_len > 16 || nonce_len == 0 || nonce_len > 128) {
    return base::Error::New("cipher: incorrect tag or nonce size given to GCM");
  }
  const Impl* impl = ImplFor(key.size());
  if (!impl) return base::Error::New("cipher: cannot set up GCM");
  std::unique_ptr<GcmCipher> g(new GcmCipher());
  g->impl_ = impl;
  g->dir_ = dir;
  g->nonce_len_ = nonce_len;
  g->tag_len_ = tag_len;
  g->keyed_ = impl->newctx(impl->provctx);
  if (!g->keyed_) return base::Error::New("cipher: cannot create GCM context");
  const int ok = dir == Direction::kSeal
                     ? impl->einit(g->keyed_, key.data(), key.size(), nullptr, 0, nullptr)
                     : impl->dinit(g->keyed_, key.data(), key.size(), nullptr, 0, nullptr);
  if (ok != 1) return base::Error::New("cipher: cannot key GCM");
  // The first spare, so that a single task never copies.
  void* first = impl->dupctx(g->keyed_);
  if (!first) return base::Error::New("cipher: cannot create GCM context");
  g->spares_[0].store(first, std::memory_order_relaxed);
  return g;
}

GcmCipher::~GcmCipher() {
  for (auto& s : spares_) {
    if (void* c = s.load(std::memory_order_acquire)) impl_->freectx(c);
  }
  if (keyed_) impl_->freectx(keyed_);
}

void* GcmCipher::Acquire() const {
  for (auto& s : spares_) {
    // Acquire: the context's state as the task that gave it back left it.
    if (void* c = s.exchange(nullptr, std::memory_order_acquire)) return c;
  }
  // The keyed original is only ever read after New, so copies of it may be made at once.
  return impl_->dupctx(keyed_);
}

void GcmCipher::Release(void* ctx) const {
  for (auto& s : spares_) {
    void* empty = nullptr;
    if (s.compare_exchange_strong(empty, ctx, std::memory_order_release,
                                  std::memory_order_relaxed)) {
      return;
    }
  }
  impl_->freectx(ctx);
}

base::Error GcmCipher::Seal(uint8_t* out, base::ByteSpan nonce, base::ByteSpan plaintext,
                            base::ByteSpan ad) const {
  if (dir_ != Direction::kSeal || nonce.size() != nonce_len_ || plaintext.size() > kMaxLen ||
      ad.size() > kMaxLen) {
    return base::Error::New("cipher: invalid GCM seal call");
  }
  void* ctx = Acquire();
  if (!ctx) return base::Error::New("cipher: cannot create GCM context");
  const Lease lease{this, ctx};
  size_t n = 0;
  if (impl_->einit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1) {
    return base::Error::New("cipher: GCM nonce refused");
  }
  if (!ad.empty() && impl_->update(ctx, nullptr, &n, ad.size(), ad.data(), ad.size()) != 1) {
    return base::Error::New("cipher: GCM associated data refused");
  }
  if (!plaintext.empty() && impl_->update(ctx, out, &n, plaintext.size(), plaintext.data(),
                                          plaintext.size()) != 1) {
    return base::Error::New("cipher: GCM encryption failed");
  }
  uint8_t* tag = out + plaintext.size();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tag_len_),
      OSSL_PARAM_construct_end()};
  if (impl_->final(ctx, tag, &n, 0) != 1 || impl_->getParams(ctx, params) != 1) {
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

  void* ctx = Acquire();
  if (!ctx) return base::Error::New("cipher: cannot create GCM context");
  const Lease lease{this, ctx};
  size_t n = 0;
  if (impl_->dinit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1) {
    return base::Error::New("cipher: GCM nonce refused");
  }
  if (!ad.empty() && impl_->update(ctx, nullptr, &n, ad.size(), ad.data(), ad.size()) != 1) {
    return base::Error::New(kGcmAuthFailed);
  }
  if (body > 0 && impl_->update(ctx, out, &n, body, ciphertext.data(), body) != 1) {
    return base::Error::New(kGcmAuthFailed);
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tag_len_),
      OSSL_PARAM_construct_end()};
  if (impl_->setParams(ctx, params) == 1 && impl_->final(ctx, out + body, &n, 0) == 1) {
    return {};
  }
  if (in_place && body > 0) {
    // Counter mode is its own inverse: running the key stream again restores the ciphertext
    // for the caller's next attempt with another key.
    impl_->dinit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr);
    impl_->update(ctx, out, &n, body, out, body);
  } else if (body > 0) {
    std::memset(out, 0, body);
  }
  return base::Error::New(kGcmAuthFailed);
}

}  // namespace quic::crypto
