// Text form of described values in the peers' "%+v" style: records as {Name:value ...},
// lists as [a b], byte strings as their decimal bytes, floats in shortest form, durations as
// "1.5s". Times print in RFC 3339 form.
#pragma once

#include <string>

#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

std::string FormatValue(const ValueType& t, const void* v);

template <typename T>
std::string Format(const T& v) {
  return FormatValue(TypeOf<T>(), &v);
}

// Shortest form that reads back to the same value, with an exponent below 1e-4 and from 1e6
// ("1e+06", "100000", "0.0001", "1.5"); `bits` is 32 or 64.
std::string FormatFloat(double f, int bits);
// "1h2m3.5s", "1.5ms", "625µs", "0s".
std::string FormatDuration(int64_t ns);

}  // namespace quic::wire::value
