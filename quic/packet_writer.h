// What a path's send queue needs of the path's connection: write one datagram to the path's
// current remote address. The socket layer's connection implements it; tests use fakes.
// Called only by the path's send-queue writer task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace quic {

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends one datagram; the count of bytes written. The socket layer counts and logs its own
  // write failures and reports them as 0 bytes without an error; an error ends the writer.
  virtual base::Result<size_t> Write(base::ByteSpan datagram) = 0;
  // Writes that failed so far.
  virtual uint64_t SendErrStats() const = 0;
};

}  // namespace quic
