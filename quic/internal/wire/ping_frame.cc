/*
 * Writes and reads the five-byte multipath PING: a type byte, then Code and SeqID as 16-bit fields
 * in the byte order that the version selects, so both ends must use the same version.
 */
#include "quic/internal/wire/ping_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error PingFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  b.push_back(kPingType);
  bo.WriteUint16(b, Code);
  bo.WriteUint16(b, SeqID);
  return {};
}

base::Result<PingFrame> ParsePingFrame(base::ByteReader& r, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  // Consuming the type byte puts the reader at Code.
  if (!r.ReadByte(type)) return base::Error::EOF_();
  auto code = bo.ReadUint16(r);
  if (!code.ok()) return code.error();
  auto seq = bo.ReadUint16(r);
  if (!seq.ok()) return seq.error();
  PingFrame f;
  f.Code = *code;
  f.SeqID = *seq;
  return f;
}

}  // namespace quic::wire
