/*
 * Builds the certificate compression data and holds the copy the process uses. The embedded files
 * are parsed once, on first use, into an object that is shared from then on. Loading settings
 * copies that object and overwrites the parts for which files are named, with the same set and
 * dictionary checks as the embedded bytes; it installs nothing, so a caller passes the result to
 * the setter. Data is handed out as shared pointers to const, so a replacement swaps one pointer
 * under a mutex and earlier holders keep what they had.
 */
#include "quic/internal/crypto/cert_compression_data.h"

#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "quic/internal/crypto/cert_data_files.h"
#include "quic/internal/crypto/x509_util.h"

namespace quic::crypto {

namespace {
constexpr size_t kMaxSetFileSize = 4 << 20;

struct PublishedSet {
  uint64_t hash;
  size_t count;
};
// Serves both as the list of hashes ParseSet accepts and as the list of files ParseBuiltin
// requires: a new row needs an embedded file of the matching name, or the first use of the
// built-in data ends the process.
constexpr PublishedSet kPublishedSets[] = {{kCommonCertSet1Hash, 54}, {kCommonCertSet2Hash, 52}};

constexpr std::string_view kDictionaryFile = "cert-substrings.bin";

// Parses a set (PEM or DER) and checks it against its published size.
base::Result<std::vector<base::Bytes>> ParseSet(uint64_t hash, base::ByteSpan bytes) {
  const PublishedSet* published = nullptr;
  for (const auto& p : kPublishedSets) {
    if (p.hash == hash) published = &p;
  }
  std::string name = base::Sprintf("common certificate set %016x", hash);
  if (!published) return base::Error::New(name + ": not a published set");
  auto certs = ParseCertificates(bytes);
  if (!certs.ok()) return base::Error::Wrap(certs.error(), name);
  // The X.509 parse is a check and its result is dropped; the set keeps the DER bytes, which is
  // what chains copy and compare.
  for (const auto& c : *certs) {
    auto x = ParseCertificate(c);
    if (!x.ok()) return base::Error::Wrap(x.error(), name);
  }
  // Chains address certificates by index, so a missing one would shift those after it. The test
  // covers the number, not the content or order.
  if (certs->size() != published->count) {
    return base::Error::New(base::Sprintf("%s: expected %d certificates, got %d", name,
                                          published->count, certs->size()));
  }
  return certs;
}

base::Error CheckDictionary(const base::Bytes& dict, const std::string& name) {
  if (dict.size() == kCertDictionaryLength) return {};
  return base::Error::New(
      base::Sprintf("certificate compression dictionary %s: expected %d bytes, got %d", name,
                    kCertDictionaryLength, dict.size()));
}

base::Result<std::shared_ptr<const CertCompressionData>> ParseBuiltin() {
  auto data = std::make_shared<CertCompressionData>();
  // Returns a pointer to an element of the table, so the elements must outlive the lookup; null
  // means no file has that name.
  auto file = [](std::string_view name) -> const EmbeddedFile* {
    for (const auto& f : CertDataFiles()) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  for (const auto& p : kPublishedSets) {
    std::string name = base::Sprintf("common-set-%016x.pem", p.hash);
    const EmbeddedFile* f = file(name);
    if (!f) return base::Error::New(name + " is not built in");
    auto certs = ParseSet(p.hash, f->Bytes());
    if (!certs.ok()) return certs.error();
    data->sets[p.hash] = std::move(certs).value();
  }
  const EmbeddedFile* dict = file(kDictionaryFile);
  if (!dict) return base::Error::New(std::string(kDictionaryFile) + " is not built in");
  data->dictionary.assign(dict->data, dict->data + dict->size);
  BASE_RETURN_IF_ERROR(CheckDictionary(data->dictionary, std::string(kDictionaryFile)));
  return std::shared_ptr<const CertCompressionData>(std::move(data));
}

std::mutex g_mu;
// Call with g_mu held. The first call fills the pointer from the built-in data, which takes no
// lock of its own and so cannot deadlock here.
std::shared_ptr<const CertCompressionData>& Global() {
  static std::shared_ptr<const CertCompressionData> d = BuiltinCertCompressionData();
  return d;
}
}  // namespace

base::Bytes CertCompressionData::CommonSetHashes() const {
  base::Bytes out;
  // The map iterates in ascending numeric order, so 0x9182... comes before 0xe81a..., and each
  // hash goes out lowest byte first: the latter starts 01 e8 81.
  for (const auto& [hash, certs] : sets) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  }
  return out;
}

std::shared_ptr<const CertCompressionData> BuiltinCertCompressionData() {
  static const std::shared_ptr<const CertCompressionData> data = [] {
    auto d = ParseBuiltin();
    // The bytes are fixed at build time and checked by the tests; a failure is a broken build.
    if (!d.ok()) LOG_FATAL("built-in certificate compression data: %s", d.error().Text());
    return *d;
  }();
  return data;
}

base::Result<std::shared_ptr<const CertCompressionData>> LoadCertCompressionData(
    const CertCompressionSettings& settings) {
  // A full copy, since the built-in object is shared and must stay unchanged.
  auto data = std::make_shared<CertCompressionData>(*BuiltinCertCompressionData());
  std::map<uint64_t, bool> named;
  for (const auto& f : settings.sets) {
    // Looking up a new hash inserts false, so the first mention passes and a second is refused
    // before its file is read.
    if (named[f.hash]) {
      return base::Error::New(base::Sprintf("common certificate set %016x named twice", f.hash));
    }
    named[f.hash] = true;
    auto bytes = ReadFileBytes(f.path, kMaxSetFileSize);
    if (!bytes.ok()) return bytes.error();
    auto certs = ParseSet(f.hash, *bytes);
    if (!certs.ok()) return base::Error::Wrap(certs.error(), f.path);
    data->sets[f.hash] = std::move(certs).value();
  }
  if (!settings.dictionary_file.empty()) {
    // One byte more than the right length lets a 1485-byte file through the read, so that
    // CheckDictionary can report both sizes.
    auto dict = ReadFileBytes(settings.dictionary_file, kCertDictionaryLength + 1);
    if (!dict.ok()) return dict.error();
    BASE_RETURN_IF_ERROR(CheckDictionary(*dict, settings.dictionary_file));
    data->dictionary = std::move(dict).value();
  }
  return std::shared_ptr<const CertCompressionData>(std::move(data));
}

std::shared_ptr<const CertCompressionData> CurrentCertCompressionData() {
  std::lock_guard<std::mutex> lock(g_mu);
  // The pointer is copied before the lock is released, so the caller's data survives a later
  // replacement.
  return Global();
}

void SetCertCompressionData(std::shared_ptr<const CertCompressionData> data) {
  std::lock_guard<std::mutex> lock(g_mu);
  Global() = data ? std::move(data) : BuiltinCertCompressionData();
}

}  // namespace quic::crypto
