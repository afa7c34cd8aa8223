// Rates and the size constants the controllers share.
#pragma once

#include <cstdint>
#include <limits>

#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

using protocol::ByteCount;
using protocol::PacketNumber;

// A rate in bits per second.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();

// Datagram size the pacer and the window-limited test count in.
inline constexpr ByteCount kMaxDatagramSize = 1252;
// Segment size the packet-counting controllers count windows in.
inline constexpr ByteCount kDefaultTCPMSS = 1460;

// bytes x 1e9 / interval x 8, in bits per second; saturates instead of wrapping. The interval
// must be positive.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, base::Duration interval) {
  unsigned __int128 r = static_cast<unsigned __int128>(bytes) * 1000000000u /
                        static_cast<uint64_t>(interval.Nanos()) * 8u;
  return r > kInfiniteBandwidth ? kInfiniteBandwidth : static_cast<Bandwidth>(r);
}

// rate (bits/s) x d / 8e9 bytes, saturating.
inline ByteCount BytesForDuration(Bandwidth rate, base::Duration d) {
  if (d <= base::Duration()) return 0;
  unsigned __int128 r =
      static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(d.Nanos()) / 8000000000u;
  return r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<ByteCount>(r);
}

// a x b, saturating.
inline uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// A float64 product truncated to an unsigned integer; negative and NaN give 0, values past
// the range saturate (a plain conversion would be undefined there).
inline uint64_t TruncToU64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace quic::congestion
