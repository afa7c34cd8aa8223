/*
 * Checks an ACK frame by a round trip: its own bounds and ranges come first, then a copy is
 * written as Version39, parsed back and compared with the original. The parsed frame may
 * acknowledge less than the original, but not more. A separate check covers ordered lists of
 * packet intervals.
 */
#include "quic/test_tools/ack_frame_check.h"

#include <string>

namespace quic::ackhandler {

base::Error CheckAckFrameValid(const wire::AckFrame& f) {
  if (f.LowestAcked == 0 || f.LowestAcked > f.LargestAcked) {
    return base::Error::New("ack: bad bounds " + std::to_string(f.LowestAcked) + ".." +
                            std::to_string(f.LargestAcked));
  }
  if (!wire::ack_blocks::ValidRanges(f.LargestAcked, f.AckRanges)) {
    return base::Error::New("ack: invalid ranges");
  }
  // Ranges run from highest to lowest, so the last one must start at LowestAcked.
  if (!f.AckRanges.empty() && f.AckRanges.back().First != f.LowestAcked) {
    return base::Error::New("ack: lowest is not the lowest range");
  }
  wire::AckFrame copy = f;
  base::Bytes b;
  // Writing at the frame's own receive time keeps the clock out of the result; a zero time becomes
  // 1 ns.
  base::Time at = f.PacketReceivedTime.IsZero() ? base::Time::FromNanos(1) : f.PacketReceivedTime;
  if (auto e = copy.WriteAt(b, protocol::Version39, at); !e.ok()) {
    return base::Error::Wrap(e, "ack: write");
  }
  base::ByteReader r(b);
  auto p = wire::ParseAckFrame(r, protocol::Version39);
  if (!p.ok()) return base::Error::Wrap(p.error(), "ack: parse");
  if (r.Len() != 0) return base::Error::New("ack: trailing bytes after parse");
  const wire::AckFrame& g = *p;
  if (g.LargestAcked != f.LargestAcked) return base::Error::New("ack: largest changed");
  if (!wire::ack_blocks::ValidRanges(g.LargestAcked, g.AckRanges)) {
    return base::Error::New("ack: parsed ranges invalid");
  }
  if (g.LowestAcked < f.LowestAcked) return base::Error::New("ack: parsed lowest below");
  // Every parsed range must lie inside one range of the original.
  auto inside = [&](wire::AckRange pr) {
    // Without ranges the frame is a single block from LowestAcked to LargestAcked.
    if (f.AckRanges.empty()) return pr.First >= f.LowestAcked && pr.Last <= f.LargestAcked;
    for (const auto& r : f.AckRanges) {
      if (pr.First >= r.First && pr.Last <= r.Last) return true;
    }
    return false;
  };
  if (g.AckRanges.empty()) {
    if (!inside({g.LowestAcked, g.LargestAcked})) {
      return base::Error::New("ack: parsed block acknowledges more");
    }
  } else {
    for (const auto& pr : g.AckRanges) {
      if (!inside(pr)) return base::Error::New("ack: parsed range acknowledges more");
    }
  }
  return {};
}

// Neighbours need at least one missing number between them: 1..3 then 5..6 passes (5 - 3 = 2),
// while 1..3 then 4..6 fails (4 - 3 = 1). An empty list passes.
bool RangesDisjoint(const std::vector<utils::PacketInterval>& ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].Start > ranges[i].End) return false;
    if (i > 0 &&
        (ranges[i - 1].End >= ranges[i].Start || ranges[i].Start - ranges[i - 1].End < 2)) {
      return false;
    }
  }
  return true;
}

}  // namespace quic::ackhandler
