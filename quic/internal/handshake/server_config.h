// The server's configuration: the key and identity it announces in every rejection ("SCFG"),
// and the certificate chain that proves it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/crypto/curve25519_kex.h"

namespace quic::handshake {

inline constexpr size_t kServerConfigIDLength = 16;
inline constexpr size_t kObitLength = 8;

class ServerConfig {
 public:
  ServerConfig(std::shared_ptr<const crypto::KeyExchange> kex,
               std::shared_ptr<const crypto::CertChain> chain, base::Bytes id, base::Bytes obit,
               std::optional<base::WallTime> expiry)
      : kex_(std::move(kex)),
        cert_chain_(std::move(chain)),
        id_(std::move(id)),
        obit_(std::move(obit)),
        expiry_(expiry) {}

  const crypto::KeyExchange& Kex() const { return *kex_; }
  const crypto::CertChain& CertChain() const { return *cert_chain_; }
  const base::Bytes& ID() const { return id_; }
  const base::Bytes& Obit() const { return obit_; }
  const std::optional<base::WallTime>& Expiry() const { return expiry_; }

  // The serialized "SCFG" message: SCID, KEXS "C255", AEAD "AESG", PUBS (3-byte length 32 and
  // the public value), OBIT and EXPY (little-endian Unix seconds; eight FF bytes, never
  // expiring, without an expiry).
  base::Bytes Get() const;
  base::Result<base::Bytes> Sign(const std::string& sni, base::ByteSpan chlo) const;
  base::Result<base::Bytes> GetCertsCompressed(const std::string& sni,
                                               base::ByteSpan common_set_hashes,
                                               base::ByteSpan cached_hashes) const;

 private:
  std::shared_ptr<const crypto::KeyExchange> kex_;
  std::shared_ptr<const crypto::CertChain> cert_chain_;
  base::Bytes id_;
  base::Bytes obit_;
  std::optional<base::WallTime> expiry_;
  mutable std::once_flag once_;
  mutable base::Bytes serialized_;
};

struct ServerConfigOptions {
  // 16 bytes; none: random.
  std::optional<base::Bytes> ID;
  // 8 bytes; none: random.
  std::optional<base::Bytes> Obit;
  // None: a fresh X25519 key pair.
  std::shared_ptr<const crypto::KeyExchange> Kex;
  // None: the configuration never expires.
  std::optional<base::WallTime> Expiry;
};

// Fails on a missing chain, an ID or OBIT of the wrong length, or a random-source failure.
base::Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    std::shared_ptr<const crypto::CertChain> chain, ServerConfigOptions options = {});

}  // namespace quic::handshake
