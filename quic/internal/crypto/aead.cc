/*
 * Allocates an output buffer, runs one Seal or Open and returns just the bytes produced; a failed
 * seal gives empty bytes.
 */
#include "quic/internal/crypto/aead.h"

namespace quic::crypto {

base::Bytes SealToBytes(const Sealer& s, base::ByteSpan plaintext, protocol::PacketNumber pn,
                        base::ByteSpan ad) {
  base::Bytes out(plaintext.size() + s.Overhead());
  auto r = s.Seal(out, plaintext, pn, ad);
  if (!r.ok()) return {};
  out.resize(r->size());
  return out;
}

base::Result<base::Bytes> OpenToBytes(const AEAD& a, base::ByteSpan ciphertext,
                                      protocol::PacketNumber pn, base::ByteSpan ad) {
  base::Bytes out(ciphertext.size());
  auto r = a.Open(out, ciphertext, pn, ad);
  if (!r.ok()) return r.error();
  // Copies from the returned view, which may point into ciphertext rather than out.
  return base::Bytes(r->begin(), r->end());
}

}  // namespace quic::crypto
