// The ACK frame: which packets of one path arrived, as ranges, plus the delay since the
// largest of them arrived. The range-block encoding here is shared with CLOSE_PATH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

// Inclusive range of packet numbers.
struct AckRange {
  protocol::PacketNumber First = 0;
  protocol::PacketNumber Last = 0;
  protocol::PacketNumber Len() const { return Last - First + 1; }
  bool operator==(const AckRange&) const = default;
};

// Error texts callers match on.
inline constexpr const char* kInvalidAckRangesText =
    "AckFrame: ACK frame contains invalid ACK ranges";
inline constexpr const char* kInvalidFirstAckRangeText =
    "AckFrame: ACK frame has invalid first ACK range";
inline constexpr const char* kNoClockText = "AckFrame: no clock to time the ACK delay";

class AckFrame : public Frame {
 public:
  protocol::PathID PathID = 0;
  protocol::PacketNumber LargestAcked = 0;
  protocol::PacketNumber LowestAcked = 0;
  // Empty when every packet from LowestAcked to LargestAcked arrived; else highest first.
  std::vector<AckRange> AckRanges;
  // Arrival of LargestAcked; the zero time makes the written delay the largest code.
  base::Time PacketReceivedTime;
  // Set by the writer from the clock, and by the parser from the wire.
  base::Duration DelayTime;
  // Clock the writer reads, set by whoever makes the frame to send. Not part of the wire form.
  const base::Clock* clock = nullptr;

  // Sets DelayTime from the clock, then appends the frame; without a clock nothing is written.
  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  // Same as Write with `now` as the current time.
  base::Error WriteAt(base::Bytes& b, protocol::VersionNumber version, base::Time now);
  FrameKind Kind() const override { return FrameKind::kAck; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;

  bool HasMissingRanges() const { return !AckRanges.empty(); }
  bool AcksPacket(protocol::PacketNumber pn) const;
};

// Consumes one ACK frame, type byte included. Read errors are the end-of-data errors.
base::Result<AckFrame> ParseAckFrame(base::ByteReader& r, protocol::VersionNumber version);

// Shared by ACK and CLOSE_PATH.
namespace ack_blocks {

// Wire length of a length code (0..3 -> 1, 2, 4, 6) and back.
uint8_t LenFromCode(uint8_t code);
uint8_t CodeFromLen(uint8_t len);
// Appends v in len bytes (1, 2, 4 or 6; 6 keeps the low 48 bits).
void WriteUintLen(base::Bytes& b, const protocol::ByteOrder& bo, uint64_t v, uint8_t len);

// How a range list goes onto the wire: the lengths, the number of additional blocks and how
// many leading ranges fit.
struct Layout {
  uint8_t largest_len = 1;  // L
  uint8_t block_len = 1;    // B
  uint8_t num_blocks = 0;   // N, additional blocks after the first
  size_t ranges_written = 0;
  // The ranges section is written only when at least two ranges fit: a single range is
  // expressed without it, since the receiver rejects a section with no additional blocks.
  bool with_ranges() const { return ranges_written > 1; }
  // Count byte, first block and additional blocks (just the first block without ranges).
  size_t BlockBytes() const {
    return with_ranges() ? static_cast<size_t>(1 + block_len) * (num_blocks + 1) : block_len;
  }
};
Layout ComputeLayout(protocol::PacketNumber largest, protocol::PacketNumber lowest,
                     const std::vector<AckRange>& ranges);

// The two consistency checks between the bounds and a non-empty range list.
base::Error CheckBounds(protocol::PacketNumber largest, protocol::PacketNumber lowest,
                        const std::vector<AckRange>& ranges);

// Appends the first block length and the additional blocks of `layout`.
base::Error WriteBlocks(base::Bytes& b, const protocol::ByteOrder& bo, const Layout& layout,
                        protocol::PacketNumber largest, protocol::PacketNumber lowest,
                        const std::vector<AckRange>& ranges, const char* bug_text);

// True when the list obeys every range rule for this largest number (empty is valid).
bool ValidRanges(protocol::PacketNumber largest, const std::vector<AckRange>& ranges);

// Reads `count` additional blocks after a first block of `first_len` packets and builds
// the ranges. A read failure returns the read error; a list that breaks the rules returns
// the ranges error with `ranges_error` set. Everything of the blocks is consumed either way.
base::Error ReadBlocks(base::ByteReader& r, const protocol::ByteOrder& bo, uint8_t block_len,
                       uint8_t count, protocol::PacketNumber largest,
                       protocol::PacketNumber first_len, protocol::PacketNumber& lowest,
                       std::vector<AckRange>& ranges, bool& ranges_error);

bool AcksPacket(protocol::PacketNumber largest, protocol::PacketNumber lowest,
                const std::vector<AckRange>& ranges, protocol::PacketNumber pn);

}  // namespace ack_blocks

}  // namespace quic::wire
