// Time as three distinct types: Duration (signed 64-bit nanoseconds), Time (a monotonic
// instant, with a zero sentinel that compares before every real instant) and WallTime
// (nanoseconds since the Unix epoch). Arithmetic saturates instead of wrapping, as the
// peers' runtime does for durations between far-apart instants.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace base {

// A signed count of nanoseconds that clamps at the int64 limits. Sums, differences, negation and
// products go through Add and Mul, which saturate; division and remainder are plain integer
// operations, so their divisor must not be zero.
class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  // The unit factories multiply through Mul, so a count too large for the range clamps:
  // Hours(3000000) would be 1.08e19 ns and becomes Max().
  static constexpr Duration Microseconds(int64_t n) { return Duration(Mul(n, 1000)); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(Mul(n, 1000000)); }
  static constexpr Duration Seconds(int64_t n) { return Duration(Mul(n, 1000000000)); }
  static constexpr Duration Minutes(int64_t n) { return Duration(Mul(n, 60000000000)); }
  static constexpr Duration Hours(int64_t n) { return Duration(Mul(n, 3600000000000)); }
  static constexpr Duration Max() { return Duration(std::numeric_limits<int64_t>::max()); }
  static constexpr Duration Min() { return Duration(std::numeric_limits<int64_t>::min()); }

  constexpr int64_t Nanos() const { return ns_; }
  // Integer division drops the fraction towards zero, so -1500 ns reads as -1 microsecond, not -2.
  constexpr int64_t Micros() const { return ns_ / 1000; }
  constexpr int64_t Millis() const { return ns_ / 1000000; }
  constexpr double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  constexpr bool IsZero() const { return ns_ == 0; }

  constexpr Duration operator+(Duration o) const { return Duration(Add(ns_, o.ns_)); }
  constexpr Duration operator-(Duration o) const {
    // Min has no positive counterpart in 64 bits, so -o.ns_ would overflow. Its negation equals
    // Max + 1, and the 1 is added to the left side first: for -1 ns minus Min, (-1 + 1) + Max
    // gives Max, which is exact.
    return o.ns_ == std::numeric_limits<int64_t>::min() ? Duration(Add(Add(ns_, 1), Max().ns_))
                                                        : Duration(Add(ns_, -o.ns_));
  }
  // Going through the subtraction makes the negation of Min() come out as Max().
  constexpr Duration operator-() const { return Duration() - *this; }
  constexpr Duration operator*(int64_t k) const { return Duration(Mul(ns_, k)); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  // The number of whole periods of o that fit, truncated towards zero: 25 ms / 10 ms is 2. Ticker
  // counts elapsed periods this way.
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration operator%(Duration o) const { return Duration(ns_ % o.ns_); }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  static constexpr int64_t Add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
      // A sum overflows only when both operands have the same sign, so the sign of b alone tells
      // which limit was crossed.
      return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
  }
  static constexpr int64_t Mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
      // An overflowing product has no zero factor, so differing signs mean the true result lies
      // below the minimum and equal signs mean it lies above the maximum.
      return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
    }
    return r;
  }
  int64_t ns_ = 0;
};

constexpr Duration kNanosecond = Duration::Nanoseconds(1);
constexpr Duration kMicrosecond = Duration::Microseconds(1);
constexpr Duration kMillisecond = Duration::Milliseconds(1);
constexpr Duration kSecond = Duration::Seconds(1);
constexpr Duration kMinute = Duration::Minutes(1);
constexpr Duration kHour = Duration::Hours(1);

// A monotonic instant. The default value is the zero time: it is before every real instant,
// and differences against it saturate (now - zero is Duration::Max()).
class Time {
 public:
  constexpr Time() = default;
  // The minimum int64 yields the zero time, so Nanos and FromNanos round-trip the sentinel too.
  // Timer relies on this to keep its deadline in an atomic integer.
  static constexpr Time FromNanos(int64_t ns) { return Time(ns); }
  constexpr bool IsZero() const { return ns_ == kZero; }
  constexpr int64_t Nanos() const { return ns_; }

  constexpr Duration Sub(Time o) const {
    // Both-zero must be tested first, or the next line would report Max() for two equal times.
    if (IsZero() && o.IsZero()) return Duration();
    if (o.IsZero()) return Duration::Max();
    if (IsZero()) return Duration::Min();
    return Duration::Nanoseconds(ns_) - Duration::Nanoseconds(o.ns_);
  }
  constexpr Duration operator-(Time o) const { return Sub(o); }
  constexpr Time Add(Duration d) const {
    // The zero time absorbs any duration: Time() + kHour is still the zero time.
    if (IsZero()) return *this;
    int64_t r = (Duration::Nanoseconds(ns_) + d).Nanos();
    // A sum that saturates at the bottom would equal the sentinel, so it moves up one nanosecond
    // and a real instant never turns into the zero time.
    return Time(r == kZero ? kZero + 1 : r);
  }
  constexpr Time operator+(Duration d) const { return Add(d); }
  constexpr Time operator-(Duration d) const { return Add(-d); }
  constexpr Time& operator+=(Duration d) { return *this = Add(d); }
  constexpr bool Before(Time o) const { return ns_ < o.ns_; }
  constexpr bool After(Time o) const { return ns_ > o.ns_; }
  constexpr auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZero = std::numeric_limits<int64_t>::min();
  constexpr explicit Time(int64_t ns) : ns_(ns) {}
  int64_t ns_ = kZero;
};

// Nanoseconds since 1970-01-01 UTC.
class WallTime {
 public:
  constexpr WallTime() = default;
  static constexpr WallTime FromUnixNanos(int64_t ns) { return WallTime(ns); }
  constexpr int64_t UnixNanos() const { return ns_; }
  constexpr int64_t UnixSeconds() const {
    // Rounds towards minus infinity, so instants before the epoch fall in the second that contains
    // them: -1 ns gives -1, and -1500000000 ns gives -2 where plain division would give -1.
    return ns_ >= 0 ? ns_ / 1000000000 : -((-ns_ + 999999999) / 1000000000);
  }
  constexpr Duration operator-(WallTime o) const {
    return Duration::Nanoseconds(ns_) - Duration::Nanoseconds(o.ns_);
  }
  constexpr WallTime operator+(Duration d) const {
    return WallTime((Duration::Nanoseconds(ns_) + d).Nanos());
  }
  constexpr auto operator<=>(const WallTime&) const = default;

 private:
  constexpr explicit WallTime(int64_t ns) : ns_(ns) {}
  // Zero is the epoch itself, an ordinary value here; unlike Time, this type has no sentinel.
  int64_t ns_ = 0;
};

}  // namespace base
