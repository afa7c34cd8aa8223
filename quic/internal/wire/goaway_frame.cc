/*
 * Converts a GOAWAY frame to bytes and back: type byte, 32-bit error code, 32-bit last stream,
 * 16-bit reason length, then the reason. Both directions pick the byte order from the version, so
 * a frame must be parsed with the version it was written for. The parser fills its frame only
 * after every read has succeeded.
 */
#include "quic/internal/wire/goaway_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error GoawayFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  b.push_back(kGoawayType);
  bo.WriteUint32(b, ErrorCode);
  bo.WriteUint32(b, LastGoodStream);
  // A longer reason would be cut by the 16-bit length and corrupt the rest of the packet.
  if (ReasonPhrase.size() > 0xFFFF) return base::Error::New("GoawayFrame: ReasonPhrase too long");
  bo.WriteUint16(b, static_cast<uint16_t>(ReasonPhrase.size()));
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return {};
}

base::Result<GoawayFrame> ParseGoawayFrame(base::ByteReader& r, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  auto code = bo.ReadUint32(r);
  if (!code.ok()) return code.error();
  auto last = bo.ReadUint32(r);
  if (!last.ok()) return last.error();
  auto len = bo.ReadUint16(r);
  if (!len.ok()) return len.error();
  // Tested before the reason is read, so a claimed length of 1351 gives InvalidGoawayData even if
  // those bytes are absent.
  if (*len > protocol::PacketSizeLimit) {
    return qerr::Error(qerr::InvalidGoawayData, "reason phrase too long");
  }
  auto reason = r.ReadSpan(*len);
  if (!reason.ok()) return reason.error();
  GoawayFrame f;
  f.ErrorCode = *code;
  f.LastGoodStream = *last;
  f.ReasonPhrase.assign(reason->begin(), reason->end());
  return f;
}

}  // namespace quic::wire
