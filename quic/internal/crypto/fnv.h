// FNV-1a hashes, 64 and 128 bits, with the standard offset bases and primes. Incremental so
// that a packet's header, payload and label hash without being joined.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace quic::crypto {

class Fnv1a64 {
 public:
  void Write(base::ByteSpan data);
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

class Fnv1a128 {
 public:
  Fnv1a128();
  void Write(base::ByteSpan data);
  uint64_t High() const { return static_cast<uint64_t>(h_ >> 64); }
  uint64_t Low() const { return static_cast<uint64_t>(h_); }

 private:
  unsigned __int128 h_;
};

// The 64-bit hash of one byte string (certificate hashes, the leaf's "XLCT").
uint64_t HashCert(base::ByteSpan data);

}  // namespace quic::crypto
