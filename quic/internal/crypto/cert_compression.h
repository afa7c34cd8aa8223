// The compressed certificate chain of the crypto handshake's rejection. All integers are
// little-endian. Entries (type byte 1 compressed, 2 cached, 3 common with set hash and index)
// end at a zero byte or the end of the data; the compressed certificates follow as one zlib
// stream whose preset dictionary is the non-compressed entries' certificates, last first,
// followed by the common-substrings dictionary.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/crypto/cert_compression_data.h"

namespace quic::crypto {

// The largest uncompressed length a chain may announce. Chains arrive in one handshake value
// of at most 4000 bytes; real ones inflate to a few tens of KiB.
inline constexpr uint64_t kMaxUncompressedChainLength = 128 * 1024;
// The most entries a chain may list. Each common entry copies a whole certificate, so the count
// bounds what a short input can make us allocate; real chains hold a handful.
inline constexpr size_t kMaxChainEntries = 64;

enum class ChainEntryType : uint8_t { kCompressed = 1, kCached = 2, kCommon = 3 };

struct ChainEntry {
  ChainEntryType t;
  uint64_t h = 0;  // set hash (common) or certificate hash (cached)
  uint32_t i = 0;  // index in the set (common)
};

struct ChainEntries {
  std::vector<ChainEntry> entries;
  base::ByteSpan rest;  // what follows the entry list
};

// The entry list of a compressed chain. Common entries must name a certificate of `common`;
// a cached entry is refused, as this side never announces cached certificates.
base::Result<ChainEntries> ReadChainEntries(base::ByteSpan data, const CertCompressionData& common);

// The certificates in entry order. A compressed entry that received no bytes stays empty.
// Errors carry their own texts; callers report them as "Certificate data invalid".
base::Result<std::vector<base::Bytes>> DecompressChain(base::ByteSpan data,
                                                       const CertCompressionData& common);

// The compressed form of `chain` (leaf first) for a client that announced `common_set_hashes`
// ("CCS") and `cached_hashes` ("CCRT"), both concatenated 8-byte hashes: a certificate the client
// holds becomes a cached entry, one in a set it named and that is loaded here a common entry,
// any other is compressed.
base::Result<base::Bytes> CompressChain(const std::vector<base::Bytes>& chain,
                                        base::ByteSpan common_set_hashes,
                                        base::ByteSpan cached_hashes,
                                        const CertCompressionData& common);

}  // namespace quic::crypto
