// What a connection asks of its crypto handshake: it runs the handshake on stream 1, opens
// received packets and hands sealers to the packer. The client and server forms implement it.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/crypto/aead.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

// A sealer with the level it seals at. Sealers are shared: the handshake may replace or drop
// its keys while the packer still holds the previous ones.
struct SealerAtLevel {
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
  std::shared_ptr<const crypto::Sealer> sealer;
};

// The outcome of Open. On failure `level` is EncryptionUnspecified and `error` is set.
struct OpenResult {
  base::ByteSpan plaintext;
  protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
  base::Error error;
};

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;

  // Asks for the disabled protection form once the handshake completes. Call before
  // HandleCryptoStream starts.
  virtual void DisableCrypto() = 0;
  // The server's diversification nonce for its packet headers (servers only).
  virtual base::Bytes DiversificationNonce() = 0;
  // The strongest sealer available now.
  virtual SealerAtLevel GetSealer() = 0;
  virtual SealerAtLevel GetSealerForCryptoStream() = 0;
  // For resending a packet at the level it was first sent with.
  virtual base::Result<std::shared_ptr<const crypto::Sealer>> GetSealerWithEncryptionLevel(
      protocol::EncryptionLevel level) = 0;
  // Runs the handshake and keeps serving stream 1 afterwards; returns only with the error that
  // ended it. When it returns, every task it started has stopped.
  virtual base::Error HandleCryptoStream() = 0;
  // Opens a packet. `dst` needs room for ciphertext.size() bytes and may be the ciphertext's
  // own storage; the plaintext may also be a view into `ciphertext`.
  virtual OpenResult Open(std::span<uint8_t> dst, base::ByteSpan ciphertext,
                          protocol::PacketNumber pn, base::ByteSpan ad) = 0;
  // The nonce a received packet header carried; call before opening that packet.
  virtual void SetDiversificationNonce(base::Bytes nonce) = 0;
};

}  // namespace quic::handshake
