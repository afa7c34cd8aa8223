/*
 * Turns a RST_STREAM frame into 17 bytes and back: type, stream ID, final offset, error code, with
 * the integers in the byte order that GetByteOrder picks for the version.
 */
#include "quic/internal/wire/rst_stream_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error RstStreamFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  b.push_back(kRstStreamType);
  bo.WriteUint32(b, StreamID);
  bo.WriteUint64(b, ByteOffset);
  bo.WriteUint32(b, ErrorCode);
  return {};
}

base::Result<RstStreamFrame> ParseRstStreamFrame(base::ByteReader& r,
                                                 protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  // An exhausted reader is a plain EOF; a cut further on returns the error of the field that hit
  // it.
  if (!r.ReadByte(type)) return base::Error::EOF_();
  RstStreamFrame f;
  auto id = bo.ReadUint32(r);
  if (!id.ok()) return id.error();
  auto off = bo.ReadUint64(r);
  if (!off.ok()) return off.error();
  auto code = bo.ReadUint32(r);
  if (!code.ok()) return code.error();
  f.StreamID = *id;
  f.ByteOffset = *off;
  f.ErrorCode = *code;
  return f;
}

}  // namespace quic::wire
