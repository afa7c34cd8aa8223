/*
 * Both functions drive HKDF through OpenSSL's EVP_KDF interface: fetch the algorithm, make a
 * context, describe the inputs in a parameter array, derive straight into the result's buffer and
 * free the context before looking at the return code. HkdfSha256 sets no mode, so extract and
 * expand both run. HkdfExpandLabel asks for expand only, so its secret must already be a
 * pseudorandom key.
 */
#include "quic/internal/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace quic::crypto {

base::Result<base::Bytes> HkdfSha256(base::ByteSpan ikm, base::ByteSpan salt, base::ByteSpan info,
                                     size_t length) {
  // Expand numbers its 32-byte blocks with a single byte starting at 1, which caps the output at
  // 255 blocks, 8160 bytes.
  if (length > 255 * 32) return base::Error::New("hkdf: entropy limit reached");
  base::Bytes out(length);
  if (length == 0) return out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (!ctx) return base::Error::New("hkdf: not available");
  // OpenSSL takes these as non-const pointers but only reads them; an empty key or salt still
  // needs a valid pointer.
  static uint8_t empty = 0;
  auto ptr = [](base::ByteSpan s) {
    return s.empty() ? static_cast<void*>(&empty) : const_cast<uint8_t*>(s.data());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
  // Without a salt parameter HKDF falls back to its default salt of zeros.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  }
  // With neither salt nor info the end marker lands in slot 2; with both it takes the last slot,
  // 4.
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return base::Error::New("hkdf: derivation failed");
  return out;
}

base::Result<base::Bytes> HkdfExpandLabel(base::ByteSpan secret, const std::string& label,
                                          size_t length, size_t hash_len) {
  const char* digest = hash_len == 48 ? "SHA384" : "SHA256";
  std::string full = "tls13 " + label;
  base::Bytes info;
  // The info is a big-endian two-byte length, then the label and the context, each behind a
  // one-byte size. For 16 bytes and the label "key" that is 00 10, 09, "tls13 key", 00. The caller
  // must keep the length below 65536 and the full label within 255 bytes.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return base::Error::New("HKDF unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return base::Error::New("HKDF unavailable");
  // The parameter array stores the address of this variable and of info's buffer, so both must
  // stay unchanged until the derivation has run.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  base::Bytes out(length);
  int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return base::Error::New("HKDF-Expand-Label failed");
  return out;
}

}  // namespace quic::crypto
