// The time value of the self-describing encoding: an instant with nanosecond precision and the
// zone it was taken in (UTC, the machine's local zone, or a fixed offset), so that a value
// decoded and encoded again gives the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace quic::wire::value {

class ValueTime {
 public:
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };

  // Seconds from 0001-01-01 00:00:00 UTC to 1970-01-01 00:00:00 UTC.
  static constexpr int64_t kUnixToYear1 = 62135596800;

  // The zero time: 0001-01-01 00:00:00 UTC. Record fields holding it are not sent.
  ValueTime() = default;

  // `nanos` must be below 1e9. For kLocal the offset is looked up for the instant; for kUTC
  // `offset_seconds` is ignored.
  static ValueTime FromYear1(int64_t seconds, uint32_t nanos, Zone zone = Zone::kUTC,
                             int32_t offset_seconds = 0);
  // Fails when the instant is not representable in seconds since year 1.
  static base::Result<ValueTime> FromUnix(int64_t seconds, uint32_t nanos, Zone zone = Zone::kUTC,
                                          int32_t offset_seconds = 0);
  static ValueTime FromWall(base::WallTime t, Zone zone = Zone::kLocal);

  int64_t Year1Seconds() const { return seconds_; }
  uint32_t Nanos() const { return nanos_; }
  Zone ZoneKind() const { return zone_; }
  // Seconds east of UTC (0 for kUTC).
  int32_t OffsetSeconds() const { return offset_; }
  // False when the instant lies outside the int64 range of Unix seconds.
  bool UnixSeconds(int64_t& out) const;
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0 && zone_ == Zone::kUTC; }

  // The 15- or 16-byte binary form. Offsets of exactly -1 minute or beyond the 16-bit minute
  // range cannot be represented and fail.
  base::Error MarshalBinary(base::Bytes& out) const;
  static base::Result<ValueTime> UnmarshalBinary(base::ByteSpan data);

  // RFC 3339 with nanoseconds when present, e.g. "2026-12-15T07:30:00.5+01:00".
  std::string String() const;

  bool operator==(const ValueTime&) const = default;

 private:
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
  Zone zone_ = Zone::kUTC;
  int32_t offset_ = 0;
};

// The local zone's offset east of UTC in seconds at the given Unix second (0 when unknown).
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace quic::wire::value
