/*
 * Turns PEM or DER input into owned OpenSSL objects or plain DER bytes, and reads files under a
 * size limit. The list and key parsers first look for a PEM marker and otherwise treat the input
 * as DER. OpenSSL failures become base::Error values, and raw handles are freed before each return
 * or passed to an owning pointer.
 */
#include "quic/internal/crypto/x509_util.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quic::crypto {

namespace {
constexpr std::string_view kPemMarker = "-----BEGIN";

// Searches the whole input, so text in front of the first PEM block is accepted.
bool LooksLikePem(base::ByteSpan data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  return s.find(kPemMarker) != std::string_view::npos;
}
}  // namespace

base::Result<X509Ptr> ParseCertificate(base::ByteSpan der) {
  if (der.empty()) return base::Error::New("x509: malformed certificate");
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Error::New("x509: malformed certificate");
  // d2i_X509 moves `p` past what it consumed, so any other end position means extra bytes follow
  // the certificate.
  if (p != der.data() + der.size()) return base::Error::New("x509: trailing data");
  return x;
}

base::Result<std::vector<base::Bytes>> ParseCertificates(base::ByteSpan data) {
  std::vector<base::Bytes> out;
  if (LooksLikePem(data)) {
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (!bio) return base::Error::New("x509: cannot read PEM");
    for (;;) {
      // Null marks the end of the list; finding no certificate at all is the error.
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!x) break;
      // With a null pointer i2d_X509 allocates the buffer itself, so it must be released with
      // OPENSSL_free after copying.
      unsigned char* der = nullptr;
      int n = i2d_X509(x, &der);
      X509_free(x);
      if (n <= 0) {
        BIO_free(bio);
        return base::Error::New("x509: cannot encode certificate");
      }
      out.emplace_back(der, der + n);
      OPENSSL_free(der);
    }
    BIO_free(bio);
    if (out.empty()) return base::Error::New("x509: no certificate in PEM data");
    return out;
  }
  base::ByteSpan rest = data;
  // Each pass copies the bytes one certificate used and drops them: 1400 bytes holding
  // certificates of 800 and 600 leave 600, then 0. Empty input gives an empty list, not an error.
  while (!rest.empty()) {
    const unsigned char* p = rest.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(rest.size())));
    if (!x) return base::Error::New("x509: malformed certificate");
    size_t used = static_cast<size_t>(p - rest.data());
    out.emplace_back(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(used));
    rest = rest.subspan(used);
  }
  return out;
}

base::Result<EvpPkeyPtr> ParsePrivateKey(base::ByteSpan data) {
  EVP_PKEY* k = nullptr;
  if (LooksLikePem(data)) {
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (bio) k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    // BIO_free accepts null, so a failed allocation falls through to the parse error below.
    BIO_free(bio);
  } else {
    const unsigned char* p = data.data();
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
  }
  if (!k) return base::Error::New("cannot parse private key");
  return EvpPkeyPtr(k);
}

base::Result<base::Bytes> ReadFileBytes(const std::string& path, size_t max_size) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Error::New("open " + path + ": " + std::strerror(errno));
  base::Bytes out;
  char buf[8192];
  // The last read usually comes up short and sets the stream's fail state, yet gcount() still
  // counts its bytes: a 10000-byte file arrives as 8192 + 1808. The limit is tested before
  // appending, and a file of exactly `max_size` bytes passes.
  while (f) {
    f.read(buf, sizeof buf);
    auto n = static_cast<size_t>(f.gcount());
    if (out.size() + n > max_size) return base::Error::New("read " + path + ": file too large");
    out.insert(out.end(), buf, buf + n);
  }
  // Reaching the end also ends the loop, so only bad() tells a real read error apart.
  if (f.bad()) return base::Error::New("read " + path + ": read error");
  return out;
}

}  // namespace quic::crypto
