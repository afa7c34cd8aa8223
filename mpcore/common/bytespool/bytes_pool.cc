#include "mpcore/common/bytespool/bytes_pool.h"

namespace corvane::bytespool {

// The idle bound keeps a burst of datagrams from pinning memory: 64 buffers of the largest
// class are 4 MiB.
base::SizeClassPool& DefaultPool() {
  static base::SizeClassPool pool(512, 8, 64);
  return pool;
}

base::Bytes Alloc(size_t n) { return DefaultPool().Alloc(n); }

void Free(base::Bytes&& b) { DefaultPool().Free(std::move(b)); }

}  // namespace corvane::bytespool
