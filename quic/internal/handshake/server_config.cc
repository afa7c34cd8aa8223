/*
 * Builds the server's configuration message and hands proof and certificate requests to its
 * certificate chain. NewServerConfig settles every missing option before the object exists; after
 * that the object is handed out as const and its message is serialized once, on first use. Signing
 * takes the same bytes that Get returns, so the proof matches the announced message.
 */
#include "quic/internal/handshake/server_config.h"

#include <openssl/rand.h>

#include <algorithm>

#include "quic/internal/wire/handshake_message.h"

namespace quic::handshake {

base::Bytes ServerConfig::Get() const {
  // Threads may share one const object: the first caller builds the message while others wait, and
  // it does not change afterwards.
  std::call_once(once_, [this] {
    HandshakeMessage m;
    m.Tag = TagSCFG;
    m.Data[TagSCID] = id_;
    m.Data[TagKEXS] = base::Bytes{'C', '2', '5', '5'};
    m.Data[TagAEAD] = base::Bytes{'A', 'E', 'S', 'G'};
    base::ByteSpan pub = kex_->PublicKey();
    base::Bytes pubs(3 + pub.size());
    // The length prefix has its low byte first, so 32 is written 20 00 00.
    pubs[0] = static_cast<uint8_t>(pub.size());
    pubs[1] = static_cast<uint8_t>(pub.size() >> 8);
    pubs[2] = static_cast<uint8_t>(pub.size() >> 16);
    std::copy(pub.begin(), pub.end(), pubs.begin() + 3);
    m.Data[TagPUBS] = std::move(pubs);
    m.Data[TagOBIT] = obit_;
    base::Bytes expy(8, 0xff);
    if (expiry_) {
      int64_t s = expiry_->UnixSeconds();
      // Times before 1970 become 0. A plain cast would turn -1 into eight FF bytes, the mark for
      // no expiry.
      uint64_t v = s < 0 ? 0 : static_cast<uint64_t>(s);
      for (int i = 0; i < 8; ++i) expy[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    m.Data[TagEXPY] = std::move(expy);
    m.Write(serialized_);
  });
  return serialized_;
}

base::Result<base::Bytes> ServerConfig::Sign(const std::string& sni, base::ByteSpan chlo) const {
  return cert_chain_->SignServerProof(sni, chlo, Get());
}

base::Result<base::Bytes> ServerConfig::GetCertsCompressed(const std::string& sni,
                                                           base::ByteSpan common_set_hashes,
                                                           base::ByteSpan cached_hashes) const {
  return cert_chain_->GetCertsCompressed(sni, common_set_hashes, cached_hashes);
}

base::Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    std::shared_ptr<const crypto::CertChain> chain, ServerConfigOptions o) {
  if (!chain) return base::Error::New("server config: no certificate chain");
  // A value that is given must have the exact length; a present but empty one is an error, not a
  // request for random bytes.
  auto fill = [](std::optional<base::Bytes>& v, size_t n, const char* name) -> base::Error {
    if (v) {
      if (v->size() != n)
        return base::Error::New(std::string("server config: ") + name + " must be " +
                                std::to_string(n) + " bytes");
      return {};
    }
    base::Bytes b(n);
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
      return base::Error::New("crypto/rand: random source failed");
    }
    v = std::move(b);
    return {};
  };
  // Once both calls succeed, ID and Obit hold values, which the dereferences at the end rely on.
  BASE_RETURN_IF_ERROR(fill(o.ID, kServerConfigIDLength, "ID"));
  BASE_RETURN_IF_ERROR(fill(o.Obit, kObitLength, "OBIT"));
  if (!o.Kex) {
    auto kex = crypto::NewCurve25519KEX();
    if (!kex.ok()) return kex.error();
    o.Kex = *kex;
  }
  return std::shared_ptr<const ServerConfig>(std::make_shared<ServerConfig>(
      std::move(o.Kex), std::move(chain), std::move(*o.ID), std::move(*o.Obit), o.Expiry));
}

}  // namespace quic::handshake
