// The process-wide byte pool of the per-datagram paths: eight classes of 512 to 65536 bytes.
#pragma once

#include "base/bytes.h"
#include "base/size_class_pool.h"

namespace corvane::bytespool {

// The smallest class of at least n bytes, at the class's full length; above 65536 a new buffer
// of exactly n bytes.
base::Bytes Alloc(size_t n);
// Back into the largest class not above its capacity; under 512 bytes it is dropped.
void Free(base::Bytes&& b);
// The pool behind Alloc and Free, for tests and statistics.
base::SizeClassPool& DefaultPool();

}  // namespace corvane::bytespool
