/*
 * Writes and parses a type byte followed by a 4-byte stream ID in the version's byte order.
 */
#include "quic/internal/wire/blocked_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error BlockedFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  b.push_back(kBlockedType);
  protocol::GetByteOrder(version).WriteUint32(b, StreamID);
  return {};
}

base::Result<BlockedFrame> ParseBlockedFrame(base::ByteReader& r, protocol::VersionNumber version) {
  // Read only to step past it; the value is not compared, so the caller must have chosen this
  // parser already.
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  auto id = protocol::GetByteOrder(version).ReadUint32(r);
  if (!id.ok()) return id.error();
  BlockedFrame f;
  f.StreamID = *id;
  return f;
}

}  // namespace quic::wire
