/*
 * Builds the message a server proof covers, and signs or verifies it through OpenSSL's one-shot
 * digest calls. Signing and verifying share ServerProofMessage and ConfigurePadding, so a change
 * to either moves both sides together and breaks agreement with peers that keep the present
 * format. Key types are checked before any context is created.
 */
#include "quic/internal/crypto/server_proof.h"

#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace quic::crypto {

namespace {

// The length is given explicitly because the trailing NUL is part of the message: 37 characters
// plus the NUL make 38. Without it the view would stop before the NUL.
constexpr std::string_view kProofLabel{"QUIC CHLO and server config signature\0", 38};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Only RSA and EC keys may sign or verify proofs.
bool ConfigurePadding(EVP_PKEY* key, EVP_PKEY_CTX* pctx) {
  // Must run after the digest init call, which creates `pctx`; the digest context owns it, so it
  // is not freed here. The padding mode is set first because OpenSSL accepts a PSS salt length
  // only in PSS mode. EC keys need no further settings.
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) {
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1;
  }
  return id == EVP_PKEY_EC;
}

}  // namespace

// The configuration starts at offset 38 + 4 + 32 = 74, so a 150-byte configuration gives a
// 224-byte message.
base::Bytes ServerProofMessage(base::ByteSpan chlo, base::ByteSpan scfg) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(chlo.data(), chlo.size(), digest);
  base::Bytes m(kProofLabel.size() + 4 + sizeof digest + scfg.size());
  uint8_t* p = m.data();
  std::memcpy(p, kProofLabel.data(), kProofLabel.size());
  p += kProofLabel.size();
  // The digest's length as a little-endian 32-bit number, written out by bytes so the host's byte
  // order does not matter.
  const uint8_t len[4] = {32, 0, 0, 0};
  std::memcpy(p, len, 4);
  p += 4;
  std::memcpy(p, digest, sizeof digest);
  p += sizeof digest;
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!scfg.empty()) std::memcpy(p, scfg.data(), scfg.size());
  return m;
}

bool VerifyServerProof(X509* leaf, base::ByteSpan proof, base::ByteSpan chlo, base::ByteSpan scfg) {
  if (!leaf || proof.empty()) return false;
  // A borrowed pointer that lives as long as `leaf`; it must not be freed.
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key) return false;
  int id = EVP_PKEY_get_base_id(key);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) return false;
  base::Bytes msg = ServerProofMessage(chlo, scfg);
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      !ConfigurePadding(key, pctx)) {
    return false;
  }
  // The library refuses DER signatures with trailing bytes (result -1), as the check wants.
  return EVP_DigestVerify(ctx.get(), proof.data(), proof.size(), msg.data(), msg.size()) == 1;
}

base::Result<base::Bytes> SignServerProof(EVP_PKEY* key, base::ByteSpan chlo, base::ByteSpan scfg) {
  if (!key) return base::Error::New("server proof: no key");
  int id = EVP_PKEY_get_base_id(key);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
    return base::Error::New("server proof: unsupported key type");
  }
  base::Bytes msg = ServerProofMessage(chlo, scfg);
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      !ConfigurePadding(key, pctx)) {
    return base::Error::New("server proof: cannot set up signing");
  }
  // The first call, with no output buffer, only reports the largest possible signature size.
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
    return base::Error::New("server proof: signing failed");
  }
  base::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    return base::Error::New("server proof: signing failed");
  }
  // `len` went in as the capacity and came back as the size written. DER-coded ECDSA signatures
  // vary in length: a P-256 key may reserve 72 bytes and use 70, and the spare bytes would make
  // the proof invalid.
  sig.resize(len);
  return sig;
}

}  // namespace quic::crypto
