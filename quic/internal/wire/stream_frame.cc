/*
 * Packs a STREAM header into a type byte plus variable-length stream ID and offset, and unpacks
 * it. Write and MinLength take both widths from OffsetLen and StreamIDLen, so the predicted size
 * matches the header written. The type byte carries the FIN and data length flags, three bits for
 * the offset width and two for the stream ID width, and the parser needs it to know how far to
 * read. ParseStreamFrame runs ParseStreamFrameInto on a fresh frame.
 */
#include "quic/internal/wire/stream_frame.h"

#include <string>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"
#include "quic/qerr/errors.h"

namespace quic::wire {

namespace {

// There is no one-byte offset: three bits can't tell nine widths apart, so offset 1 already takes
// 2 bytes and offset 0 takes none.
uint8_t OffsetLen(protocol::ByteCount off) {
  if (off == 0) return 0;
  if (off <= 0xFFFF) return 2;
  if (off <= 0xFFFFFF) return 3;
  if (off <= 0xFFFFFFFFULL) return 4;
  if (off <= 0xFFFFFFFFFFULL) return 5;
  if (off <= 0xFFFFFFFFFFFFULL) return 6;
  if (off <= 0xFFFFFFFFFFFFFFULL) return 7;
  return 8;
}

uint8_t StreamIDLen(protocol::StreamID id) {
  if (id < 256) return 1;
  if (id <= 0xFFFF) return 2;
  if (id <= 0xFFFFFF) return 3;
  return 4;
}

void WriteN(base::Bytes& b, const protocol::ByteOrder& bo, uint64_t v, uint8_t n) {
  switch (n) {
    case 0:
      break;
    case 1:
      b.push_back(static_cast<uint8_t>(v));
      break;
    case 2:
      bo.WriteUint16(b, static_cast<uint16_t>(v));
      break;
    case 3:
      bo.WriteUint24(b, static_cast<uint32_t>(v));
      break;
    case 4:
      bo.WriteUint32(b, static_cast<uint32_t>(v));
      break;
    case 5:
      bo.WriteUint40(b, v);
      break;
    case 6:
      bo.WriteUint48(b, v);
      break;
    case 7:
      bo.WriteUint56(b, v);
      break;
    default:
      bo.WriteUint64(b, v);
      break;
  }
}

}  // namespace

// fromPool is left alone, so a pooled frame keeps its mark through a parse.
void StreamFrame::Reset() {
  StreamID = 0;
  FinBit = false;
  DataLenPresent = false;
  Offset = 0;
  Data.clear();
}

// Both refusals come before the first byte goes out, so b is unchanged on error.
base::Error StreamFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  if (Data.empty() && !FinBit) {
    return base::Error::New("StreamFrame: attempting to write empty frame without FIN");
  }
  // The length field has 16 bits; a longer payload would be cut on the wire.
  if (DataLenPresent && Data.size() > 0xFFFF) {
    return base::Error::New("StreamFrame: data too long for the length field");
  }
  const auto& bo = protocol::GetByteOrder(version);
  const uint8_t off_len = OffsetLen(Offset);
  const uint8_t id_len = StreamIDLen(StreamID);
  uint8_t type = kStreamTypeBase;
  if (FinBit) type |= 0x40;
  if (DataLenPresent) type |= 0x20;
  // Width 2 becomes code 1, width 8 code 7. Width 0 must skip this line, since 0 - 1 would spill
  // into the flag bits. Stream 5 at offset 1 with FIN and length gives 80 + 40 + 20 + 04 = e4 in
  // hex.
  if (off_len != 0) type |= static_cast<uint8_t>((off_len - 1) << 2);
  type |= static_cast<uint8_t>(id_len - 1);
  b.push_back(type);
  WriteN(b, bo, StreamID, id_len);
  WriteN(b, bo, Offset, off_len);
  if (DataLenPresent) bo.WriteUint16(b, static_cast<uint16_t>(Data.size()));
  b.insert(b.end(), Data.begin(), Data.end());
  return {};
}

base::Result<protocol::ByteCount> StreamFrame::MinLength(protocol::VersionNumber) const {
  protocol::ByteCount n = 1 + StreamIDLen(StreamID) + OffsetLen(Offset);
  if (DataLenPresent) n += 2;
  return n;
}

base::Error ParseStreamFrameInto(base::ByteReader& r, protocol::VersionNumber version,
                                 StreamFrame& f) {
  f.Reset();
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  f.FinBit = type & 0x40;
  f.DataLenPresent = type & 0x20;
  auto id = bo.ReadUintN(r, (type & 3) + 1);
  if (!id.ok()) return id.error();
  f.StreamID = static_cast<protocol::StreamID>(*id);
  const uint8_t code = (type >> 2) & 7;
  // Undoes the writer's code: 0 means no offset bytes, 1 means 2, 7 means 8.
  auto off = bo.ReadUintN(r, code == 0 ? 0 : code + 1);
  if (!off.ok()) return off.error();
  f.Offset = *off;

  size_t len;
  if (f.DataLenPresent) {
    auto l = bo.ReadUint16(r);
    if (!l.ok()) return l.error();
    // Judged before the data is read, so an oversized length is reported as such even when the
    // packet is too short to hold it.
    if (*l > protocol::PacketSizeLimit) {
      return qerr::Error(qerr::InvalidStreamData, "data len " + std::to_string(*l) + " too large");
    }
    len = *l;
  } else {
    len = r.Len();
  }
  auto data = r.ReadSpan(len);
  if (!data.ok()) return data.error();
  f.Data.assign(data->begin(), data->end());

  // Wraparound shows as a sum below the offset: 2^64 - 1 plus 1 byte gives 0. With no data the sum
  // equals the offset, so a bare FIN at the top is accepted.
  if (f.Offset + len < f.Offset) {
    return qerr::Error(qerr::InvalidStreamData, "data overflows maximum offset");
  }
  if (!f.FinBit && len == 0) return qerr::CodeError(qerr::EmptyStreamFrameNoFin);
  return {};
}

base::Result<StreamFrame> ParseStreamFrame(base::ByteReader& r, protocol::VersionNumber version) {
  StreamFrame f;
  BASE_RETURN_IF_ERROR(ParseStreamFrameInto(r, version, f));
  return f;
}

}  // namespace quic::wire
