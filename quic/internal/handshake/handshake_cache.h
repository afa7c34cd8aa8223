// The optional on-disk handshake cache: what a previous handshake with a server left behind
// (its token, certificate chain and configuration), so that the next first hello can be a
// complete one. Off unless the CacheHandshake option is set.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::handshake {

struct HandshakeCacheData {
  base::Bytes stk;
  base::Bytes certData;
  base::Bytes scfgData;
};

// The part of the cache file names that stands for the server: the host name reduced to
// letters, digits, '-', '_' and '.', anything else becoming '_'. None for a name that is
// empty or made only of dots, which gets no cache.
std::optional<std::string> HandshakeCacheFileSuffix(const std::string& hostname);

// Reads the four files for `hostname` from `dir`. Stops at the first problem with its error;
// a stored host name that differs fails with "error when comparing SNI: %s != %s". The caller
// still has to check the chain and parse the configuration.
base::Result<HandshakeCacheData> LoadHandshakeCache(const std::string& dir,
                                                    const std::string& hostname);

// Writes each file that does not exist yet, readable and writable by the owner only; a file
// that exists is left alone. Problems are logged, never returned.
void StoreHandshakeCache(const std::string& dir, const std::string& hostname,
                         const HandshakeCacheData& data);

}  // namespace quic::handshake
