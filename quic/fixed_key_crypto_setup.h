// A crypto setup with one fixed AEAD at one level and no handshake: lets tools and tests drive
// the packer and unpacker with keys of their choosing (packets checked against an independent
// AEAD, in-memory pipes). Not for connections.
#pragma once

#include <memory>

#include "base/format.h"
#include "quic/internal/crypto/aead.h"
#include "quic/internal/handshake/crypto_setup.h"

namespace quic {

class FixedKeyCryptoSetup : public handshake::CryptoSetup {
 public:
  FixedKeyCryptoSetup(protocol::EncryptionLevel level, std::shared_ptr<const crypto::AEAD> aead)
      : level_(level), aead_(std::move(aead)) {}

  void DisableCrypto() override {}
  base::Bytes DiversificationNonce() override { return {}; }
  handshake::SealerAtLevel GetSealer() override { return {level_, aead_}; }
  handshake::SealerAtLevel GetSealerForCryptoStream() override { return {level_, aead_}; }
  base::Result<std::shared_ptr<const crypto::Sealer>> GetSealerWithEncryptionLevel(
      protocol::EncryptionLevel level) override {
    if (level != level_) return base::Errorf("no sealer at level %d", level);
    return std::shared_ptr<const crypto::Sealer>(aead_);
  }
  base::Error HandleCryptoStream() override { return base::Error::New("no handshake"); }
  handshake::OpenResult Open(std::span<uint8_t> dst, base::ByteSpan ciphertext,
                             protocol::PacketNumber pn, base::ByteSpan ad) override {
    base::Result<base::ByteSpan> r = aead_->Open(dst, ciphertext, pn, ad);
    if (!r) return {{}, protocol::EncryptionUnspecified, r.error()};
    return {*r, level_, {}};
  }
  void SetDiversificationNonce(base::Bytes) override {}

 private:
  const protocol::EncryptionLevel level_;
  const std::shared_ptr<const crypto::AEAD> aead_;
};

}  // namespace quic
