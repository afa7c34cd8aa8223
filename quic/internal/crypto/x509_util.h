// Small owners and parsers around OpenSSL's X.509 and key objects.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One DER certificate, with nothing after it.
base::Result<X509Ptr> ParseCertificate(base::ByteSpan der);
// Certificates in a PEM text, or concatenated DER certificates, as DER byte strings in order.
base::Result<std::vector<base::Bytes>> ParseCertificates(base::ByteSpan data);
// A private key in PEM (any form OpenSSL reads) or DER.
base::Result<EvpPkeyPtr> ParsePrivateKey(base::ByteSpan data);
// A whole file, refused past `max_size` bytes.
base::Result<base::Bytes> ReadFileBytes(const std::string& path, size_t max_size);

}  // namespace quic::crypto
