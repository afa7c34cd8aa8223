/*
 * Writes and parses ACK frames, turning a highest-first list of packet ranges into blocks of one
 * gap byte and one length, and back. ComputeLayout decides field widths and how many ranges fit;
 * WriteAt and MinLength both start from it, so the announced size matches the written one.
 * WriteBlocks follows that layout and reports an error if its block count differs. On the way in,
 * ParseAckFrame checks the first block, ReadBlocks rebuilds the ranges, and ValidRanges has the
 * last word on them. An empty list means that nothing is missing between the lowest and largest
 * number.
 */
#include "quic/internal/wire/ack_frame.h"

#include <algorithm>

#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

using protocol::PacketNumber;

namespace ack_blocks {

uint8_t LenFromCode(uint8_t code) {
  static constexpr uint8_t kLens[4] = {1, 2, 4, 6};
  // The mask keeps the index inside the table whatever the upper bits hold.
  return kLens[code & 3];
}

uint8_t CodeFromLen(uint8_t len) {
  switch (len) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    // Lengths other than 1, 2 and 4 share code 3, matching WriteUintLen, which writes six bytes
    // for them.
    default:
      return 3;
  }
}

void WriteUintLen(base::Bytes& b, const protocol::ByteOrder& bo, uint64_t v, uint8_t len) {
  switch (len) {
    case 1:
      b.push_back(static_cast<uint8_t>(v));
      break;
    case 2:
      bo.WriteUint16(b, static_cast<uint16_t>(v));
      break;
    case 4:
      bo.WriteUint32(b, static_cast<uint32_t>(v));
      break;
    default:
      bo.WriteUint48(b, v);
      break;
  }
}

namespace {
// Blocks needed to cross a gap of `gap` missing packets; no overflow near 2^64.
uint64_t BlocksForGap(uint64_t gap) { return gap / 255 + (gap % 255 != 0 ? 1 : 0); }
}  // namespace

Layout ComputeLayout(PacketNumber largest, PacketNumber lowest,
                     const std::vector<AckRange>& ranges) {
  Layout l;
  l.largest_len = protocol::GetPacketNumberLength(largest);
  if (ranges.empty()) {
    l.block_len = protocol::GetPacketNumberLength(largest - lowest + 1);
    return l;
  }
  PacketNumber longest = 0;
  // Takes the longest of all ranges, including ones that may not fit below, since the block width
  // is fixed before the cut is known.
  for (const auto& r : ranges) longest = std::max(longest, r.Len());
  l.block_len = protocol::GetPacketNumberLength(longest);
  uint64_t n = 0;
  l.ranges_written = 1;
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Packets strictly between two neighbours: [20,30] followed by [5,10] gives 20 - 10 - 1 = 9.
    // This relies on the list being highest first and without overlap.
    uint64_t gap = ranges[i - 1].First - ranges[i].Last - 1;
    uint64_t blocks = BlocksForGap(gap);
    // Stops at the first range that does not fit, so the lowest packet numbers go unreported. The
    // limit of 254 lets the count fit its single byte. If the second range already fails,
    // ranges_written stays 1 and the ranges section is omitted.
    if (blocks > 254 || n + blocks > 254) break;
    n += blocks;
    ++l.ranges_written;
  }
  l.num_blocks = l.with_ranges() ? static_cast<uint8_t>(n) : 0;
  return l;
}

base::Error CheckBounds(PacketNumber largest, PacketNumber lowest,
                        const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return {};
  if (largest != ranges.front().Last) {
    return base::Error::New("internal inconsistency: LargestAcked does not match ACK ranges");
  }
  if (lowest != ranges.back().First) {
    return base::Error::New("internal inconsistency: LowestAcked does not match ACK ranges");
  }
  return {};
}

base::Error WriteBlocks(base::Bytes& b, const protocol::ByteOrder& bo, const Layout& layout,
                        PacketNumber largest, PacketNumber lowest,
                        const std::vector<AckRange>& ranges, const char* bug_text) {
  BASE_RETURN_IF_ERROR(CheckBounds(largest, lowest, ranges));
  const uint8_t blen = layout.block_len;
  if (ranges.empty()) {
    WriteUintLen(b, bo, largest - lowest + 1, blen);
    return {};
  }
  WriteUintLen(b, bo, largest - ranges.front().First + 1, blen);
  if (!layout.with_ranges()) return {};
  uint64_t written = 1;
  // The first block is counted in written but not in num_blocks, hence the extra one.
  const uint64_t want = static_cast<uint64_t>(layout.num_blocks) + 1;
  for (size_t i = 1; i < layout.ranges_written && written < want; ++i) {
    uint64_t gap = ranges[i - 1].First - ranges[i].Last - 1;
    uint64_t len = ranges[i].Len();
    if (gap <= 255) {
      b.push_back(static_cast<uint8_t>(gap));
      WriteUintLen(b, bo, len, blen);
      ++written;
      continue;
    }
    uint64_t blocks = BlocksForGap(gap);
    // Long gaps are bridged by filler blocks that skip 255 packets and acknowledge none. A gap of
    // 600 becomes (255, 0), (255, 0) and then 90 with the real length.
    for (uint64_t j = 0; j + 1 < blocks; ++j) {
      b.push_back(0xFF);
      WriteUintLen(b, bo, 0, blen);
      ++written;
    }
    // The rest lies in 1..255, never 0: 600 gives 599 % 255 + 1 = 90, and 510 gives 509 % 255 + 1
    // = 255, where a plain remainder would give 0 and lose 255 packets.
    b.push_back(static_cast<uint8_t>((gap - 1) % 255 + 1));
    WriteUintLen(b, bo, len, blen);
    ++written;
  }
  // The count byte is already in the buffer by now, so a differing number of blocks would make the
  // frame unreadable. The bytes appended so far stay in b.
  if (written != want) return base::Error::New(bug_text);
  return {};
}

bool ValidRanges(PacketNumber largest, const std::vector<AckRange>& ranges) {
  if (ranges.empty()) return true;
  // A single range has nothing missing and must be expressed as an empty list.
  if (ranges.size() == 1) return false;
  if (ranges.front().Last != largest) return false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const AckRange& r = ranges[i];
    if (r.First > r.Last) return false;
    if (i == 0) continue;
    const AckRange& prev = ranges[i - 1];
    // Written without Last + 1 so that a Last of 2^64 - 1 cannot wrap past the check.
    if (r.First >= prev.First) return false;
    // Neighbours need at least one missing packet between them: after [10,20], [5,9] is refused
    // because 10 - 9 = 1, while [5,8] passes. The first comparison keeps the subtraction from
    // wrapping.
    if (r.Last >= prev.First || prev.First - r.Last < 2) return false;
  }
  return true;
}

base::Error ReadBlocks(base::ByteReader& r, const protocol::ByteOrder& bo, uint8_t block_len,
                       uint8_t count, PacketNumber largest, PacketNumber first_len,
                       PacketNumber& lowest, std::vector<AckRange>& ranges, bool& ranges_error) {
  ranges_error = false;
  ranges.clear();
  // Each block takes at least two bytes, so the list never outgrows the input.
  ranges.reserve(1 + std::min<size_t>(count, r.Len() / (1 + block_len)));
  ranges.push_back(AckRange{largest - first_len + 1, largest});
  // True while the newest range has come from zero-length blocks only and still acknowledges
  // nothing.
  bool incomplete = false;
  uint64_t prev_len = first_len;
  for (unsigned i = 0; i < count; ++i) {
    uint8_t gap;
    if (!r.ReadByte(gap)) return base::Error::EOF_();
    auto len = bo.ReadUintN(r, block_len);
    if (!len.ok()) return len.error();
    // Unsigned arithmetic may wrap here on hostile input; the range rules reject the result.
    if (prev_len == 0) {
      // The previous block was a filler, so this one moves the range it opened instead of adding
      // another. After [1000,1000], blocks (255, 0), (255, 0), (90, 5) give an empty range at
      // 745..744, then 490..489, and finally [395,399], which is 600 packets below.
      AckRange& last = ranges.back();
      last.First -= static_cast<uint64_t>(gap) + *len;
      last.Last -= gap;
    } else {
      AckRange next;
      // Mirrors the writer's gap: below [20,30], gap 9 and length 6 give Last = 20 - 9 - 1 = 10
      // and First = 5.
      next.Last = ranges.back().First - gap - 1;
      next.First = next.Last - *len + 1;
      ranges.push_back(next);
      incomplete = true;
    }
    if (*len > 0) incomplete = false;
    prev_len = *len;
  }
  // A list ending in fillers leaves an empty range behind. Dropping it cannot empty the list, as
  // the flag is set only after a range was added to the first one.
  if (incomplete) ranges.pop_back();
  lowest = ranges.back().First;
  if (!ValidRanges(largest, ranges)) {
    ranges_error = true;
    return base::Error::New(kInvalidAckRangesText);
  }
  return {};
}

bool AcksPacket(PacketNumber largest, PacketNumber lowest, const std::vector<AckRange>& ranges,
                PacketNumber pn) {
  // The bounds decide alone when the list is empty; otherwise they only save the scan for numbers
  // outside.
  if (pn < lowest || pn > largest) return false;
  if (ranges.empty()) return true;
  for (const auto& r : ranges) {
    if (pn >= r.First && pn <= r.Last) return true;
  }
  return false;
}

}  // namespace ack_blocks

base::Error AckFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  if (!clock) return base::Error::New(kNoClockText);
  return WriteAt(b, version, clock->Now());
}

base::Error AckFrame::WriteAt(base::Bytes& b, protocol::VersionNumber version, base::Time now) {
  const auto& bo = protocol::GetByteOrder(version);
  const ack_blocks::Layout l = ack_blocks::ComputeLayout(LargestAcked, LowestAcked, AckRanges);
  // Bits 2 and 3 carry the code for the largest number's width, bits 0 and 1 that for the block
  // width. Widths of 2 and 1 add 0x04.
  uint8_t type = kAckTypeBase | static_cast<uint8_t>(ack_blocks::CodeFromLen(l.largest_len) << 2) |
                 ack_blocks::CodeFromLen(l.block_len);
  if (l.with_ranges()) type |= 0x20;
  if (PathID != 0) type |= 0x10;
  b.push_back(type);
  if (PathID != 0) b.push_back(PathID);
  ack_blocks::WriteUintLen(b, bo, LargestAcked, l.largest_len);

  // A receive time after `now` gives no delay rather than a wrapped one.
  DelayTime = now - PacketReceivedTime;
  int64_t us = DelayTime.Micros();
  bo.WriteUfloat16(b, us > 0 ? static_cast<uint64_t>(us) : 0);

  if (l.with_ranges()) b.push_back(l.num_blocks);
  BASE_RETURN_IF_ERROR(ack_blocks::WriteBlocks(b, bo, l, LargestAcked, LowestAcked, AckRanges,
                                               "BUG: Inconsistent number of ACK ranges written"));
  b.push_back(0);  // no timestamps
  return {};
}

base::Result<protocol::ByteCount> AckFrame::MinLength(protocol::VersionNumber) const {
  const ack_blocks::Layout l = ack_blocks::ComputeLayout(LargestAcked, LowestAcked, AckRanges);
  // Type byte, two delay bytes and the timestamp count are fixed. With one-byte widths and no
  // ranges that makes 6; two additional blocks raise it to 4 + 1 + 2 * 3 = 11.
  protocol::ByteCount n = 1 + 2 + 1 + l.largest_len + l.BlockBytes();
  if (PathID != 0) ++n;
  return n;
}

bool AckFrame::AcksPacket(PacketNumber pn) const {
  return ack_blocks::AcksPacket(LargestAcked, LowestAcked, AckRanges, pn);
}

// Reads fields in the order WriteAt appends them, stopping at the first error, so a failed parse
// leaves the reader partway through the frame.
base::Result<AckFrame> ParseAckFrame(base::ByteReader& r, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  AckFrame f;
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  if (type & 0x10) {
    if (!r.ReadByte(f.PathID)) return base::Error::EOF_();
  }
  const bool has_ranges = type & 0x20;
  auto largest = bo.ReadUintN(r, ack_blocks::LenFromCode((type >> 2) & 3));
  if (!largest.ok()) return largest.error();
  f.LargestAcked = *largest;
  auto delay = bo.ReadUfloat16(r);
  if (!delay.ok()) return delay.error();
  f.DelayTime = base::Duration::Microseconds(static_cast<int64_t>(*delay));

  uint8_t count = 0;
  if (has_ranges) {
    if (!r.ReadByte(count)) return base::Error::EOF_();
    // A ranges section without additional blocks would describe a single range, which has to be
    // sent without the section.
    if (count == 0) return base::Error::New(kInvalidAckRangesText);
  }
  const uint8_t blen = ack_blocks::LenFromCode(type & 3);
  auto first = bo.ReadUintN(r, blen);
  if (!first.ok()) return first.error();
  // The first block must cover the largest packet itself; zero is accepted only when that number
  // is 0.
  if (f.LargestAcked > 0 && *first == 0) return base::Error::New(kInvalidFirstAckRangeText);
  // A longer block would reach below packet 0 and wrap the subtraction that yields the lowest
  // number.
  if (*first > f.LargestAcked) return base::Error::New(kInvalidAckRangesText);

  if (!has_ranges) {
    // With largest 0 the first block is 0 as well, and the formula would give 1, above the
    // largest. Otherwise 10 with a block of 4 gives 7.
    f.LowestAcked = f.LargestAcked == 0 ? 0 : f.LargestAcked - *first + 1;
  } else {
    bool ranges_error;
    BASE_RETURN_IF_ERROR(ack_blocks::ReadBlocks(r, bo, blen, count, f.LargestAcked, *first,
                                                f.LowestAcked, f.AckRanges, ranges_error));
  }

  uint8_t timestamps;
  if (!r.ReadByte(timestamps)) return base::Error::EOF_();
  if (timestamps > 0) {
    // The first timestamp takes five bytes and each further one three, so a count of 3 skips 5 + 3
    // * 2 = 11. They are passed over, not stored, to leave the reader at the next frame.
    const size_t skip = 5 + 3 * static_cast<size_t>(timestamps - 1);
    if (!r.Skip(skip)) return base::Error::EOF_();
  }
  return f;
}

}  // namespace quic::wire
