// The published data that compressed certificate chains refer to: the two common certificate
// sets and the common-substrings dictionary. Both are built into the library; a setting may
// name files that replace them (a corrected set, say), never add a set of its own, so the
// client hello always offers exactly the two published sets.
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

  // The 8-byte little-endian hashes of the sets, ascending, for "CCS".
  base::Bytes CommonSetHashes() const;
};

struct CommonCertSetFile {
  uint64_t hash = 0;  // one of the two published set hashes
  std::string path;   // PEM, or concatenated DER certificates, in set order
};

struct CertCompressionSettings {
  std::vector<CommonCertSetFile> sets;
  std::string dictionary_file;  // the raw dictionary bytes; empty: the built-in one
};

// The data built into the library.
std::shared_ptr<const CertCompressionData> BuiltinCertCompressionData();

// The built-in data with the named files in place of their parts. A set must hold its
// published number of certificates and the dictionary its 1484 bytes, so a wrong file fails
// here and not in a handshake.
base::Result<std::shared_ptr<const CertCompressionData>> LoadCertCompressionData(
    const CertCompressionSettings& settings);

// The process-wide data read by every connection: the built-in data unless replaced.
std::shared_ptr<const CertCompressionData> CurrentCertCompressionData();
// Null restores the built-in data.
void SetCertCompressionData(std::shared_ptr<const CertCompressionData> data);

}  // namespace quic::crypto
