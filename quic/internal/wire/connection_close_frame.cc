/*
 * Encodes and decodes CONNECTION_CLOSE as a type byte, a 32-bit code, a 16-bit reason length and
 * the reason bytes. Both directions take the integer byte order from the version, so a frame must
 * be parsed with the byte order it was written in.
 */
#include "quic/internal/wire/connection_close_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error ConnectionCloseFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  b.push_back(kConnectionCloseType);
  bo.WriteUint32(b, ErrorCode);
  if (ReasonPhrase.size() > 0xFFFF) {
    return base::Error::New("ConnectionFrame: ReasonPhrase too long");
  }
  bo.WriteUint16(b, static_cast<uint16_t>(ReasonPhrase.size()));
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return {};
}

base::Result<ConnectionCloseFrame> ParseConnectionCloseFrame(base::ByteReader& r,
                                                             protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  // The type's value is not compared, so the caller must already have chosen this parser by it.
  if (!r.ReadByte(type)) return base::Error::EOF_();
  auto code = bo.ReadUint32(r);
  if (!code.ok()) return code.error();
  auto len = bo.ReadUint16(r);
  if (!len.ok()) return len.error();
  // Checked before ReadSpan, so an oversized length gives this error even when the reason bytes
  // are missing.
  if (*len > protocol::PacketSizeLimit) {
    return qerr::Error(qerr::InvalidConnectionCloseData, "reason phrase too long");
  }
  auto reason = r.ReadSpan(*len);
  if (!reason.ok()) return reason.error();
  ConnectionCloseFrame f;
  f.ErrorCode = *code;
  f.ReasonPhrase.assign(reason->begin(), reason->end());
  return f;
}

}  // namespace quic::wire
