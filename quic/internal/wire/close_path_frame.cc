/*
 * Writes and parses the final acknowledgement state of a path, leaving the block arithmetic to the
 * ack_blocks helpers. A layout computed first fixes the field widths and block count, and both
 * Write and MinLength use it so that their sizes agree. The parser separates running out of data,
 * which yields no frame, from bad ranges, which yield a partial frame with the reader moved past
 * the whole frame.
 */
#include "quic/internal/wire/close_path_frame.h"

#include <cstring>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error ClosePathFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  const ack_blocks::Layout l = ack_blocks::ComputeLayout(LargestAcked, LowestAcked, AckRanges);
  // Bits 2 and 3 hold the width code of the largest number, bits 0 and 1 that of the block
  // lengths. Largest 1000 needs two bytes, code 1, so with ranges and one-byte blocks the flags
  // are 0x14.
  uint8_t flags = static_cast<uint8_t>(ack_blocks::CodeFromLen(l.largest_len) << 2) |
                  ack_blocks::CodeFromLen(l.block_len);
  if (l.with_ranges()) flags |= 0x10;
  b.push_back(kClosePathType);
  b.push_back(PathID);
  b.push_back(flags);
  if (l.with_ranges()) b.push_back(l.num_blocks);
  ack_blocks::WriteUintLen(b, bo, LargestAcked, l.largest_len);
  return ack_blocks::WriteBlocks(b, bo, l, LargestAcked, LowestAcked, AckRanges,
                                 "BUG: Inconsistent number of ACK ranges written in ClosePath");
}

base::Result<protocol::ByteCount> ClosePathFrame::MinLength(protocol::VersionNumber) const {
  const ack_blocks::Layout l = ack_blocks::ComputeLayout(LargestAcked, LowestAcked, AckRanges);
  // The 3 covers type, path and flags; BlockBytes includes the count byte when there is one.
  return protocol::ByteCount{3 + l.largest_len + l.BlockBytes()};
}

bool ClosePathFrame::AcksPacket(protocol::PacketNumber pn) const {
  return ack_blocks::AcksPacket(LargestAcked, LowestAcked, AckRanges, pn);
}

bool IsClosePathRangesError(const base::Error& e) {
  // The kind is compared as well as the text, so an end-of-data error does not match.
  return e && e.Kind() == base::ErrorKind::kPlain && e.Text() == kInvalidAckRangesText;
}

ClosePathParse ParseClosePathFrame(base::ByteReader& r, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  ClosePathParse out;
  uint8_t type, path, flags;
  if (!r.ReadByte(type) || !r.ReadByte(path) || !r.ReadByte(flags)) {
    out.error = base::Error::EOF_();
    return out;
  }
  ClosePathFrame f;
  f.PathID = path;
  const bool has_ranges = flags & 0x10;
  const uint8_t llen = ack_blocks::LenFromCode((flags >> 2) & 3);
  const uint8_t blen = ack_blocks::LenFromCode(flags & 3);
  auto fail = [&](ClosePathFrame partial) {
    out.frame = std::move(partial);
    out.error = base::Error::New(kInvalidAckRangesText);
    return out;
  };
  auto eof = [&](base::Error e) {
    out.frame.reset();
    out.error = std::move(e);
    return out;
  };

  uint8_t count = 0;
  if (has_ranges) {
    if (!r.ReadByte(count)) return eof(base::Error::EOF_());
    if (count == 0) {
      // The largest number and the first block still belong to this frame.
      if (!r.Skip(static_cast<size_t>(llen) + blen)) return eof(base::Error::EOF_());
      return fail(f);
    }
  }
  auto largest = bo.ReadUintN(r, llen);
  if (!largest.ok()) return eof(largest.error());
  f.LargestAcked = *largest;
  auto first = bo.ReadUintN(r, blen);
  if (!first.ok()) return eof(first.error());
  if ((f.LargestAcked > 0 && *first == 0) || *first > f.LargestAcked) {
    // So do the additional blocks.
    if (!r.Skip(static_cast<size_t>(count) * (1 + blen))) return eof(base::Error::EOF_());
    return fail(f);
  }
  if (!has_ranges) {
    // The check above keeps the first block within the largest number, so this cannot wrap: 12
    // with a first block of 12 gives 1.
    f.LowestAcked = f.LargestAcked == 0 ? 0 : f.LargestAcked - *first + 1;
    out.frame = std::move(f);
    return out;
  }
  bool ranges_error;
  base::Error e = ack_blocks::ReadBlocks(r, bo, blen, count, f.LargestAcked, *first, f.LowestAcked,
                                         f.AckRanges, ranges_error);
  // Only a range error may keep the frame; every other failure drops it.
  if (e && !ranges_error) return eof(e);
  out.frame = std::move(f);
  out.error = e;
  return out;
}

}  // namespace quic::wire
