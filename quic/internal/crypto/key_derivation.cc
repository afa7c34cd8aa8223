/*
 * Turns the shared secret of a handshake into the AEAD for one side of the connection. deriveKeys
 * gathers the handshake inputs into the HKDF info, expands once and cuts the output into a key and
 * an IV per direction; for initial keys, diversify then replaces the server's pair. Both peers
 * must supply identical bytes, since any difference gives them unrelated keys.
 */
#include "quic/internal/crypto/key_derivation.h"

#include <string_view>

#include "quic/internal/crypto/aead_aesgcm12.h"
#include "quic/internal/crypto/hkdf.h"

namespace quic::crypto {

namespace {
// The labels end with a zero byte, which is part of the info.
constexpr std::string_view kInitialLabel{"QUIC key expansion\0", 19};
// The explicit count keeps the final zero, which a string_view built from a plain literal would
// drop: 33 characters and the zero make 34.
constexpr std::string_view kForwardSecureLabel{"QUIC forward secure key expansion\0", 34};
// Unlike the two labels above, this one goes in without a zero byte, as 24 bytes.
constexpr std::string_view kDiversificationLabel{"QUIC key diversification"};
}  // namespace

// The old key and IV, joined, are the input keying material and the nonce is the salt. A 16-byte
// key and 4-byte IV yield 20 new bytes, split at 16. On failure both arguments keep their old
// values.
base::Error diversify(base::Bytes& key, base::Bytes& iv, base::ByteSpan div_nonce) {
  base::Bytes secret;
  base::ByteWriter w(secret);
  w.Write(key);
  w.Write(iv);
  auto out =
      HkdfSha256(secret, div_nonce,
                 base::ByteSpan(reinterpret_cast<const uint8_t*>(kDiversificationLabel.data()),
                                kDiversificationLabel.size()),
                 key.size() + iv.size());
  if (!out.ok()) return out.error();
  key.assign(out->begin(), out->begin() + static_cast<ptrdiff_t>(key.size()));
  // The key was replaced by one of equal size, so its size still marks where the IV starts.
  iv.assign(out->begin() + static_cast<ptrdiff_t>(key.size()), out->end());
  return {};
}

base::Result<DerivedKeys> deriveKeys(bool forward_secure, base::ByteSpan shared_secret,
                                     base::ByteSpan nonces, protocol::ConnectionID conn_id,
                                     base::ByteSpan chlo, base::ByteSpan scfg, base::ByteSpan cert,
                                     base::ByteSpan div_nonce, size_t key_len, bool swap) {
  base::Bytes info;
  info.reserve(34 + 8 + chlo.size() + scfg.size() + cert.size());
  base::ByteWriter w(info);
  w.Write(forward_secure ? kForwardSecureLabel : kInitialLabel);
  // Least significant byte first: 0x0102030405060708 is written as 08 07 06 05 04 03 02 01.
  for (int i = 0; i < 8; ++i) w.WriteByte(static_cast<uint8_t>(conn_id >> (8 * i)));
  w.Write(chlo);
  w.Write(scfg);
  w.Write(cert);

  constexpr size_t kIVLen = 4;
  // For 16-byte keys this is 40 bytes: client key 0-15, server key 16-31, client IV 32-35, server
  // IV 36-39.
  auto out = HkdfSha256(shared_secret, nonces, info, 2 * key_len + 2 * kIVLen);
  if (!out.ok()) return out.error();
  const base::Bytes& o = *out;
  auto slice = [&](size_t from, size_t n) {
    return base::Bytes(o.begin() + static_cast<ptrdiff_t>(from),
                       o.begin() + static_cast<ptrdiff_t>(from + n));
  };
  base::Bytes client_key = slice(0, key_len);
  base::Bytes server_key = slice(key_len, key_len);
  base::Bytes client_iv = slice(2 * key_len, kIVLen);
  base::Bytes server_iv = slice(2 * key_len + kIVLen, kIVLen);
  // This runs before the roles are assigned, so client and server both diversify the same half.
  if (!forward_secure) BASE_RETURN_IF_ERROR(diversify(server_key, server_iv, div_nonce));

  DerivedKeys k;
  if (swap) {
    // The fields are in the order other, my, so on the client the server's key and IV come first.
    k = DerivedKeys{server_key, client_key, server_iv, client_iv};
  } else {
    k = DerivedKeys{client_key, server_key, client_iv, server_iv};
  }
  return k;
}

base::Result<std::shared_ptr<const AEAD>> DeriveQuicCryptoAESKeys(
    bool forward_secure, base::ByteSpan shared_secret, base::ByteSpan nonces,
    protocol::ConnectionID conn_id, base::ByteSpan chlo, base::ByteSpan scfg, base::ByteSpan cert,
    base::ByteSpan div_nonce, protocol::Perspective perspective) {
  auto k = deriveKeys(forward_secure, shared_secret, nonces, conn_id, chlo, scfg, cert, div_nonce,
                      16, perspective == protocol::PerspectiveClient);
  if (!k.ok()) return k.error();
  return NewAEADAESGCM12(k->other_key, k->my_key, k->other_iv, k->my_iv);
}

}  // namespace quic::crypto
