// An in-memory connection of one path for checking and measuring the stream machinery end to
// end: application writes on K streams -> stream framer -> packet packer (AES-GCM sealing) ->
// a link with seeded loss, duplication and reordering -> packet unpacker (opening) -> the
// peer's streams and their frame sorters -> application reads. The frames of a dropped packet
// go back through the framer's retransmission queue a few packets later, as a loss detector
// would hand them back. Everything runs on the calling thread, so the same options give the
// same figures.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace streampipe {

struct Options {
  uint64_t bytes = 0;  // over all streams
  int streams = 1;
  double loss = 0, dup = 0, reorder = 0;
  uint64_t seed = 1;
  // Off only for measuring the machinery alone: the digests are then those of nothing.
  bool hash = true;
};

struct Figures {
  uint64_t bytesIn = 0, bytesOut = 0;
  // SHA-256 over the streams' own SHA-256 digests, in stream order.
  std::string sha256In, sha256Out;
  uint64_t packets = 0;
  uint64_t retransmittedFrames = 0;
  double seconds = 0;
  // Streams whose bytes out differ from their bytes in.
  int streamsDiffering = 0;
};

base::Result<Figures> Run(const Options& o);

// The one JSON line the program prints.
std::string FiguresJSON(const Figures& f);

}  // namespace streampipe
