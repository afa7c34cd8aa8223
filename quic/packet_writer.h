// What a path's send queue needs of the path's connection: write one datagram to the path's
// current remote address. The socket layer's connection implements it; tests use fakes.
// Called only by the path's send-queue writer task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace quic {

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends one datagram; the count of bytes written. The socket layer counts and logs its own
  // write failures and reports them as 0 bytes without an error; an error ends the writer.
  virtual base::Result<size_t> Write(base::ByteSpan datagram) = 0;
  // What a batch wrote: datagrams and their bytes.
  struct Tally {
    size_t datagrams = 0;
    uint64_t bytes = 0;
  };
  // Writes the datagrams in order, each as Write would: a failed one is skipped; an error stops
  // the batch at that datagram. `tally` counts those written. Socket layers override it to
  // write a batch in fewer system calls.
  virtual base::Error WriteDatagrams(std::span<const base::ByteSpan> datagrams, Tally& tally) {
    for (base::ByteSpan d : datagrams) {
      base::Result<size_t> n = Write(d);
      if (!n.ok()) return n.error();
      if (*n > 0) {
        ++tally.datagrams;
        tally.bytes += *n;
      }
    }
    return {};
  }
  // Writes that failed so far.
  virtual uint64_t SendErrStats() const = 0;
};

}  // namespace quic
