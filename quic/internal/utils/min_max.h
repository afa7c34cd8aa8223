// Minimum, maximum and absolute value for the library's scalar types.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::utils {

constexpr int Min(int a, int b) { return a < b ? a : b; }
constexpr int Max(int a, int b) { return a > b ? a : b; }
constexpr uint32_t MinUint32(uint32_t a, uint32_t b) { return a < b ? a : b; }
constexpr uint64_t MinUint64(uint64_t a, uint64_t b) { return a < b ? a : b; }
constexpr int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
constexpr int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }

constexpr protocol::ByteCount MinByteCount(protocol::ByteCount a, protocol::ByteCount b) {
  return a < b ? a : b;
}
constexpr protocol::ByteCount MaxByteCount(protocol::ByteCount a, protocol::ByteCount b) {
  return a > b ? a : b;
}
constexpr protocol::PacketNumber MinPacketNumber(protocol::PacketNumber a,
                                                 protocol::PacketNumber b) {
  return a < b ? a : b;
}
constexpr protocol::PacketNumber MaxPacketNumber(protocol::PacketNumber a,
                                                 protocol::PacketNumber b) {
  return a > b ? a : b;
}

constexpr base::Duration MinDuration(base::Duration a, base::Duration b) { return a < b ? a : b; }
constexpr base::Duration MaxDuration(base::Duration a, base::Duration b) { return a > b ? a : b; }
// Saturates: the most negative duration gives the largest one.
constexpr base::Duration AbsDuration(base::Duration d) { return d >= base::Duration() ? d : -d; }

// The zero time is earlier than every real instant, so it is the minimum of any pair.
constexpr base::Time MinTime(base::Time a, base::Time b) { return a.After(b) ? b : a; }
constexpr base::Time MaxTime(base::Time a, base::Time b) { return a.After(b) ? a : b; }

}  // namespace quic::utils
