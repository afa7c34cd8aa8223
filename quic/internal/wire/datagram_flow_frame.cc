/*
 * Encodes and decodes DATAGRAM_FLOW frames, whose type byte carries four flags. After it come an
 * optional 16-bit length, a 24-bit flow ID, a 32-bit sequence number, a 16-bit fragment offset, an
 * optional 32-bit timestamp and the data. The length covers everything after itself, so writer and
 * parser must derive the same header size from the timestamp flag. Each passes a completed frame
 * to its trace call; a frame that fails returns earlier and is not traced.
 */
#include "quic/internal/wire/datagram_flow_frame.h"

#include <string>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"
#include "quic/internal/wire/log_frame.h"
#include "quic/qerr/errors.h"

namespace quic::wire {

namespace {
// The flags occupy the low four bits, which are zero in the type base 0x30, so every combination
// stays within 0x30 to 0x3F.
constexpr uint8_t kLenBit = 0x01;
constexpr uint8_t kFragBit = 0x02;
constexpr uint8_t kAckBit = 0x04;
constexpr uint8_t kEnhancementBit = 0x08;
constexpr qerr::ErrorCode kDatagramFlowDataError = 47;
}  // namespace

base::Error DatagramFlowFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  // Flow ID 3, sequence number 4 and offset 2, plus 4 for the timestamp; the type and the length
  // field are not counted. With a timestamp at most 65535 - 13 = 65522 data bytes fit.
  const size_t header = EnhancementPresent ? 13 : 9;
  // The length field has 16 bits; a longer frame would be cut on the wire.
  if (DataLenPresent && Data.size() > 0xFFFF - header) {
    return base::Error::New("DatagramFlowFrame: data too long for the length field");
  }
  uint8_t type = kDatagramFlowTypeBase;
  if (DataLenPresent) type |= kLenBit;
  if (FragPresent) type |= kFragBit;
  if (AckPresent) type |= kAckBit;
  if (EnhancementPresent) type |= kEnhancementBit;
  b.push_back(type);
  if (DataLenPresent) bo.WriteUint16(b, static_cast<uint16_t>(Data.size() + header));
  bo.WriteUint24(b, FlowID);
  bo.WriteUint32(b, SeqNum);
  // The offset takes its two bytes even when FragPresent is false; the header size counts on that.
  bo.WriteUint16(b, static_cast<uint16_t>(FragOffset));
  if (EnhancementPresent) bo.WriteUint32(b, Timestamp);
  b.insert(b.end(), Data.begin(), Data.end());
  TraceDatagramFlowWrite(*this);
  return {};
}

base::Result<DatagramFlowFrame> ParseDatagramFlowFrame(base::ByteReader& r,
                                                       protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  DatagramFlowFrame f;
  f.DataLenPresent = type & kLenBit;
  f.FragPresent = type & kFragBit;
  f.AckPresent = type & kAckBit;
  f.EnhancementPresent = type & kEnhancementBit;
  size_t len;
  if (f.DataLenPresent) {
    auto l = bo.ReadUint16(r);
    if (!l.ok()) return l.error();
    if (r.Len() < *l) return base::Error::EOF_();
    len = *l;
  } else {
    // Without a length the frame takes all remaining bytes, so no other frame can follow it.
    len = r.Len();
  }
  const size_t header = f.EnhancementPresent ? 13 : 9;
  // Also keeps the unsigned len - header below from wrapping. Equality is allowed and gives empty
  // Data.
  if (len < header) {
    return qerr::Error(kDatagramFlowDataError, "data len " + std::to_string(len) + " too short");
  }
  // The bytes are known to be there, so the fixed fields cannot run short.
  uint8_t flow[3];
  BASE_RETURN_IF_ERROR(r.ReadFull(flow, 3));
  // Bytes 00 00 01 in big-endian order and 01 00 00 in little-endian order both give flow ID 1.
  f.FlowID = bo.IsBigEndian() ? (uint32_t{flow[0]} << 16 | uint32_t{flow[1]} << 8 | flow[2])
                              : (uint32_t{flow[2]} << 16 | uint32_t{flow[1]} << 8 | flow[0]);
  auto seq = bo.ReadUint32(r);
  if (!seq.ok()) return seq.error();
  f.SeqNum = *seq;
  auto frag = bo.ReadUint16(r);
  if (!frag.ok()) return frag.error();
  f.FragOffset = *frag;
  if (f.EnhancementPresent) {
    auto ts = bo.ReadUint32(r);
    if (!ts.ok()) return ts.error();
    f.Timestamp = *ts;
  }
  auto data = r.ReadSpan(len - header);
  if (!data.ok()) return data.error();
  f.Data.assign(data->begin(), data->end());
  TraceDatagramFlowParse(f);
  return f;
}

}  // namespace quic::wire
