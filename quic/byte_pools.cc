/*
 * Routes buffer requests and returns to one process-wide pool created on first use.
 */
#include "quic/byte_pools.h"

namespace quic {

base::SizeClassPool& BytePools() {
  // Never deleted, so buffers released during static destruction still find the pool.
  static auto* p = new base::SizeClassPool(kByteClassSmallest, kByteClasses, kByteClassMaxIdle);
  return *p;
}

// A negative n becomes 0; converted directly to size_t it would be a huge request.
base::Bytes AllocBuffer(int32_t n) { return BytePools().Alloc(n < 0 ? 0 : static_cast<size_t>(n)); }

void FreeBuffer(base::Bytes&& b) { BytePools().Free(std::move(b)); }

}  // namespace quic
