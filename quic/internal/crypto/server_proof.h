// The server proof: a signature with the leaf certificate's key over the client hello and the
// server configuration. ECDSA (DER signature) and RSA-PSS with SHA-256 and a 32-byte salt.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

// The signed message: "QUIC CHLO and server config signature\0" || LE32(32) || SHA-256(chlo)
// || scfg. Both sides sign and verify its SHA-256 digest.
base::Bytes ServerProofMessage(base::ByteSpan chlo, base::ByteSpan scfg);

// False for any failure: a key type other than RSA or ECDSA, a malformed signature (trailing
// bytes included) or a signature that does not verify.
bool VerifyServerProof(X509* leaf, base::ByteSpan proof, base::ByteSpan chlo, base::ByteSpan scfg);

// Signs with an RSA key (PSS, salt 32) or an EC key; other key types are refused.
base::Result<base::Bytes> SignServerProof(EVP_PKEY* key, base::ByteSpan chlo, base::ByteSpan scfg);

}  // namespace quic::crypto
