/*
 * Keeps an instant as seconds since year 1 plus nanoseconds, and converts it to and from Unix
 * time, the binary form and text. FromUnix and FromWall shift the seconds and leave the offset to
 * FromYear1. UnmarshalBinary fills the fields itself, because the bytes hold an offset but no zone
 * kind, which it has to work out.
 */
#include "quic/internal/wire/value_time.h"

#include <time.h>

#include <cstdio>

namespace quic::wire::value {

int32_t LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // localtime_r fails when the year does not fit in struct tm.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

ValueTime ValueTime::FromYear1(int64_t seconds, uint32_t nanos, Zone zone, int32_t offset_seconds) {
  ValueTime v;
  v.seconds_ = seconds;
  v.nanos_ = nanos;
  v.zone_ = zone;
  if (zone == Zone::kUTC) {
    v.offset_ = 0;
  } else if (zone == Zone::kLocal) {
    int64_t unix = 0;
    // seconds_ must already be set here, since UnixSeconds reads it. An instant outside the Unix
    // range gets offset 0.
    v.offset_ = v.UnixSeconds(unix) ? LocalOffsetAt(unix) : 0;
  } else {
    v.offset_ = offset_seconds;
  }
  return v;
}

base::Result<ValueTime> ValueTime::FromUnix(int64_t seconds, uint32_t nanos, Zone zone,
                                            int32_t offset_seconds) {
  int64_t s;
  if (__builtin_add_overflow(seconds, kUnixToYear1, &s)) {
    return base::Error::New("time out of range");
  }
  if (nanos >= 1000000000) return base::Error::New("time nanoseconds out of range");
  return FromYear1(s, nanos, zone, offset_seconds);
}

ValueTime ValueTime::FromWall(base::WallTime t, Zone zone) {
  __int128 ns = t.UnixNanos();
  int64_t sec = t.UnixSeconds();
  // This needs UnixSeconds to round down: half a second before 1970, second -1 leaves 500000000,
  // while 0 would leave a negative number that the cast wraps.
  auto nanos = static_cast<uint32_t>(ns - static_cast<__int128>(sec) * 1000000000);
  return FromYear1(sec + kUnixToYear1, nanos, zone);
}

bool ValueTime::UnixSeconds(int64_t& out) const {
  return !__builtin_sub_overflow(seconds_, kUnixToYear1, &out);
}

base::Error ValueTime::MarshalBinary(base::Bytes& out) const {
  uint8_t version = 1;
  // -1 minute marks UTC in the binary form, which is why a real offset of -1 minute is refused
  // below.
  int16_t offset_min = -1;
  int8_t offset_sec = 0;
  if (zone_ != Zone::kUTC) {
    int32_t offset = offset_;
    // The remainder keeps the sign: -3630 splits into -60 minutes and -30 seconds, which
    // UnmarshalBinary adds up again.
    if (offset % 60 != 0) {
      version = 2;
      offset_sec = static_cast<int8_t>(offset % 60);
    }
    offset /= 60;
    // The whole minutes decide, so -90 seconds is refused too. Nothing has been appended yet, so a
    // failure leaves out unchanged.
    if (offset < -32768 || offset == -1 || offset > 32767) {
      return base::Error::New("time: unexpected zone offset");
    }
    offset_min = static_cast<int16_t>(offset);
  }
  out.push_back(version);
  auto s = static_cast<uint64_t>(seconds_);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(s >> (8 * i)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(nanos_ >> (8 * i)));
  auto m = static_cast<uint16_t>(offset_min);
  out.push_back(static_cast<uint8_t>(m >> 8));
  out.push_back(static_cast<uint8_t>(m));
  if (version == 2) out.push_back(static_cast<uint8_t>(offset_sec));
  return {};
}

base::Result<ValueTime> ValueTime::UnmarshalBinary(base::ByteSpan data) {
  if (data.empty()) return base::Error::New("time: no data");
  uint8_t version = data[0];
  if (version != 1 && version != 2) return base::Error::New("time: unsupported version");
  size_t want = version == 1 ? 15 : 16;
  if (data.size() != want) return base::Error::New("time: invalid length");
  uint64_t s = 0;
  for (int i = 1; i <= 8; ++i) s = (s << 8) | data[i];
  uint32_t ns = 0;
  for (int i = 9; i <= 12; ++i) ns = (ns << 8) | data[i];
  if (ns >= 1000000000) return base::Error::New("time: nanoseconds out of range");
  // The cast restores the sign: FF FF becomes -1, thus an offset of -60 seconds.
  auto offset_min = static_cast<int16_t>((data[13] << 8) | data[14]);
  int32_t offset = int32_t{offset_min} * 60;
  if (version == 2) offset += static_cast<int8_t>(data[15]);
  ValueTime v;
  v.seconds_ = static_cast<int64_t>(s);
  v.nanos_ = ns;
  if (offset == -60) {
    v.zone_ = Zone::kUTC;
    return v;
  }
  int64_t unix = 0;
  // The same bytes may decode as local on one machine and fixed on another. Encoding again uses
  // only the offset, so the bytes still match.
  if (v.UnixSeconds(unix) && LocalOffsetAt(unix) == offset) {
    v.zone_ = Zone::kLocal;
  } else {
    v.zone_ = Zone::kFixed;
  }
  v.offset_ = offset;
  return v;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that a leap day ends its year. For day 0 this gives era 4, yoe 369
  // and doy 306, hence 1 January 1970.
  z += 719468;
  // Rounds down for negative days too, which keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began the March before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
}

}  // namespace

std::string ValueTime::String() const {
  // Shift by the offset in year-1 seconds, which never overflows for offsets in range.
  __int128 local = static_cast<__int128>(seconds_) + offset_ - kUnixToYear1;
  __int128 days = local / 86400;
  __int128 rem = local % 86400;
  // Division truncates towards zero: -1 second gives day 0 and remainder -1, corrected to day -1
  // and 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(static_cast<int64_t>(days), y, mo, d);
  auto r = static_cast<int>(rem);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), mo, d, r / 3600, r / 60 % 60, r % 60);
  std::string out(buf, static_cast<size_t>(n));
  if (nanos_) {
    // 500000000 prints as .500000000 and is trimmed to .5. A nonzero digit always stops the
    // trimming, as nanos_ is not 0 here.
    std::snprintf(buf, sizeof buf, ".%09u", nanos_);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (zone_ == Zone::kUTC) {
    out += 'Z';
  } else {
    int32_t o = offset_;
    // The sign is taken before negating, so the parts print as positive numbers: -3600 gives
    // -01:00.
    char sign = o < 0 ? '-' : '+';
    if (o < 0) o = -o;
    if (o % 60) {
      std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, o / 3600, o / 60 % 60, o % 60);
    } else {
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, o / 3600, o / 60 % 60);
    }
    out += buf;
  }
  return out;
}

}  // namespace quic::wire::value
