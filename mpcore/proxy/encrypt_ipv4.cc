#include "mpcore/proxy/encrypt_ipv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

namespace corvane::proxy {

std::array<uint8_t, 4> IPv4Mask(base::ByteSpan sign) {
  uint8_t key[SHA256_DIGEST_LENGTH];
  SHA256(sign.data(), sign.size(), key);
  // OpenSSL's ChaCha20 IV: the 32-bit block counter (little-endian) then the 96-bit nonce.
  uint8_t iv[16] = {0};
  uint8_t zeros[4] = {0};
  std::array<uint8_t, 4> mask{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx, mask.data(), &outl, zeros, 4) != 1 || outl != 4) {
    // Only an allocation failure gets here; running on without the mask would leak addresses.
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return mask;
}

base::Result<std::array<uint8_t, 4>> EncryptIPv4(base::ByteSpan addr, base::ByteSpan sign) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (addr.size() == 4) {
    v4 = addr.data();
  } else if (addr.size() == 16 && std::memcmp(addr.data(), kMapped, 12) == 0) {
    v4 = addr.data() + 12;
  } else {
    return base::Error::New("invalid ipv4 address");
  }
  std::array<uint8_t, 4> out = IPv4Mask(sign);
  for (int i = 0; i < 4; ++i) out[i] ^= v4[i];
  return out;
}

}  // namespace corvane::proxy
