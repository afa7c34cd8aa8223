// Byte buffers for datagram-flow reassembly, from six size classes (2048 to 65536 bytes), so
// rebuilding a long message does not allocate in the steady state. Safe for concurrent use.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/size_class_pool.h"

namespace quic {

inline constexpr size_t kByteClassSmallest = 2048;
inline constexpr int kByteClasses = 6;
inline constexpr size_t kByteClassMaxIdle = 256;

// A buffer of the first class of at least n bytes, at the class's full length; above the
// largest class a fresh buffer of exactly n bytes.
base::Bytes AllocBuffer(int32_t n);
// Back into the largest class not above the buffer's capacity; below 2048 bytes it is dropped.
void FreeBuffer(base::Bytes&& b);

// The process-wide pools, for statistics and tests.
base::SizeClassPool& BytePools();

}  // namespace quic
