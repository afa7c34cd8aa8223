/*
 * Writes a WINDOW_UPDATE frame as a type byte, a 4-byte stream ID and an 8-byte offset, and parses
 * the same layout back, with the version choosing the byte order of both integers.
 */
#include "quic/internal/wire/window_update_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error WindowUpdateFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  b.push_back(kWindowUpdateType);
  bo.WriteUint32(b, StreamID);
  bo.WriteUint64(b, ByteOffset);
  return {};
}

base::Result<WindowUpdateFrame> ParseWindowUpdateFrame(base::ByteReader& r,
                                                       protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  // The type byte is only stepped over; its value is not compared here.
  if (!r.ReadByte(type)) return base::Error::EOF_();
  auto id = bo.ReadUint32(r);
  if (!id.ok()) return id.error();
  auto off = bo.ReadUint64(r);
  if (!off.ok()) return off.error();
  WindowUpdateFrame f;
  f.StreamID = *id;
  f.ByteOffset = *off;
  return f;
}

}  // namespace quic::wire
