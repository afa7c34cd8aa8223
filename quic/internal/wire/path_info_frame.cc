/*
 * Writes and reads the frame as a type byte followed by one self-describing record. ValueRecord
 * ties the field names to the struct members, and Write and MinLength share one encoding helper,
 * so the reported length can't drift from the bytes written.
 */
#include "quic/internal/wire/path_info_frame.h"

#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"

namespace quic::wire {

const value::ValueType& PathInfoFrame::ValueRecord() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe.
  static const value::ValueType t = value::Record<PathInfoFrame>(
      "PathInfoFrame", {VALUE_FIELD(PathInfoFrame, PathID), VALUE_FIELD(PathInfoFrame, Priority),
                        VALUE_FIELD(PathInfoFrame, LocalAddr), VALUE_FIELD(PathInfoFrame, NIC)});
  return t;
}

namespace {

// A new encoder per frame: the receiver decodes each frame on its own.
base::Error AppendPathInfo(const PathInfoFrame& f, base::Bytes& b) {
  // Appended before encoding, so a failed encode leaves at least this byte in b.
  b.push_back(kPathInfoType);
  value::Encoder enc(b);
  return enc.Encode(f);
}

}  // namespace

base::Error PathInfoFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  return AppendPathInfo(*this, b);
}

base::Result<protocol::ByteCount> PathInfoFrame::MinLength(protocol::VersionNumber version) const {
  base::Bytes scratch;
  base::Error e = AppendPathInfo(*this, scratch);
  if (e) return e;
  return static_cast<protocol::ByteCount>(scratch.size());
}

base::Error ParsePathInfoFrame(base::ByteReader& r, protocol::VersionNumber version,
                               PathInfoFrame& out) {
  uint8_t type;
  // Consumed but not compared; the caller must already have chosen this parser by it.
  if (!r.ReadByte(type)) return base::Error::EOF_();
  value::Decoder dec(r);
  return dec.Decode(out);
}

}  // namespace quic::wire
