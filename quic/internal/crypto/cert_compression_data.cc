#include "quic/internal/crypto/cert_compression_data.h"

#include <cstdio>
#include <mutex>

#include "quic/internal/crypto/x509_util.h"

namespace quic::crypto {

namespace {
constexpr size_t kMaxSetFileSize = 4 << 20;

std::string HashText(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::mutex g_mu;
std::shared_ptr<const CertCompressionData>& Global() {
  static std::shared_ptr<const CertCompressionData> d = std::make_shared<CertCompressionData>();
  return d;
}
}  // namespace

base::Bytes CertCompressionData::CommonSetHashes() const {
  base::Bytes out;
  for (const auto& [hash, certs] : sets) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(hash >> (8 * i)));
  }
  return out;
}

base::Result<std::shared_ptr<const CertCompressionData>> LoadCertCompressionData(
    const CertCompressionSettings& settings) {
  auto data = std::make_shared<CertCompressionData>();
  for (const auto& f : settings.sets) {
    auto bytes = ReadFileBytes(f.path, kMaxSetFileSize);
    if (!bytes.ok()) return bytes.error();
    auto certs = ParseCertificates(*bytes);
    if (!certs.ok()) return base::Error::Wrap(certs.error(), "common certificate set " + f.path);
    for (const auto& c : *certs) {
      auto x = ParseCertificate(c);
      if (!x.ok()) return base::Error::Wrap(x.error(), "common certificate set " + f.path);
    }
    size_t want = f.hash == kCommonCertSet1Hash ? 54 : (f.hash == kCommonCertSet2Hash ? 52 : 0);
    if (want && certs->size() != want) {
      return base::Error::New("common certificate set " + HashText(f.hash) + ": expected " +
                              std::to_string(want) + " certificates, got " +
                              std::to_string(certs->size()));
    }
    if (data->sets.count(f.hash)) {
      return base::Error::New("common certificate set " + HashText(f.hash) + " named twice");
    }
    data->sets[f.hash] = std::move(certs).value();
  }
  if (!settings.dictionary_file.empty()) {
    auto dict = ReadFileBytes(settings.dictionary_file, kCertDictionaryLength + 1);
    if (!dict.ok()) return dict.error();
    if (dict->size() != kCertDictionaryLength) {
      return base::Error::New("certificate compression dictionary " + settings.dictionary_file +
                              ": expected " + std::to_string(kCertDictionaryLength) +
                              " bytes, got " + std::to_string(dict->size()));
    }
    data->dictionary = std::move(dict).value();
  }
  return std::shared_ptr<const CertCompressionData>(std::move(data));
}

std::shared_ptr<const CertCompressionData> CurrentCertCompressionData() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Global();
}

void SetCertCompressionData(std::shared_ptr<const CertCompressionData> data) {
  std::lock_guard<std::mutex> lock(g_mu);
  Global() = data ? std::move(data) : std::make_shared<CertCompressionData>();
}

}  // namespace quic::crypto
