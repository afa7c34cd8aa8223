// The published data that compressed certificate chains refer to: the common certificate sets
// and the common-substrings dictionary. Neither is shipped with the library; settings name the
// files they load from, and only what was loaded is advertised or used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::crypto {

inline constexpr uint64_t kCommonCertSet1Hash = 0xe81a92926081e801ULL;  // 54 certificates
inline constexpr uint64_t kCommonCertSet2Hash = 0x918215a28680ed7eULL;  // 52 certificates
inline constexpr size_t kCertDictionaryLength = 1484;

struct CertCompressionData {
  // Set hash -> DER certificates in set order.
  std::map<uint64_t, std::vector<base::Bytes>> sets;
  // The common-substrings dictionary appended to every chain's preset dictionary.
  base::Bytes dictionary;

  // The 8-byte little-endian hashes of the loaded sets, ascending, for "CCS".
  base::Bytes CommonSetHashes() const;
};

struct CommonCertSetFile {
  uint64_t hash = 0;
  std::string path;  // PEM, or concatenated DER certificates, in set order
};

struct CertCompressionSettings {
  std::vector<CommonCertSetFile> sets;
  std::string dictionary_file;  // the raw dictionary bytes; empty: none
};

// Loads the named files. The two published sets must hold their published number of
// certificates and the dictionary its 1484 bytes, so a wrong file fails here and not later.
base::Result<std::shared_ptr<const CertCompressionData>> LoadCertCompressionData(
    const CertCompressionSettings& settings);

// The process-wide data, filled at start (empty until then) and read by every connection.
std::shared_ptr<const CertCompressionData> CurrentCertCompressionData();
void SetCertCompressionData(std::shared_ptr<const CertCompressionData> data);

}  // namespace quic::crypto
