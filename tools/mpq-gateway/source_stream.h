// The gateway's source mode: a stream's first 12 bytes ask for a byte count and a seed; the
// gateway writes that many bytes of the seeded pattern, then closes its side.
#pragma once

#include <cstddef>
#include <memory>

#include "quic/stream.h"

namespace mpq {

// Writes in pieces of `writeSize` bytes.
void ServeSourceStream(std::shared_ptr<quic::Stream> s, size_t writeSize);

}  // namespace mpq
