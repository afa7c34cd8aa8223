// Text form of described values in the peers' "%+v" style: records as {Name:value ...},
// lists as [a b], byte strings as their decimal bytes, floats and durations as base/format.h
// prints them ("1e+06", "1.5s"). Times print in RFC 3339 form.
#pragma once

#include <string>

#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

std::string FormatValue(const ValueType& t, const void* v);

template <typename T>
std::string Format(const T& v) {
  return FormatValue(TypeOf<T>(), &v);
}

}  // namespace quic::wire::value
