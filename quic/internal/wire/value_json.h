// JSON form of described values, for the wirecheck tool and the interop tests: records as
// objects by field name, byte strings as lower-case hex, times as
// {"unix": seconds, "nanos": n, "zone": "utc"|"local"|"fixed", "offset": seconds east},
// durations as integer nanoseconds.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

nlohmann::json ToJson(const ValueType& t, const void* v);
// Fields the JSON lacks keep their value; unknown fields, wrong kinds and out-of-range
// numbers fail.
base::Error FromJson(const nlohmann::json& j, const ValueType& t, void* v);

template <typename T>
nlohmann::json ToJson(const T& v) {
  return ToJson(TypeOf<T>(), &v);
}
template <typename T>
base::Error FromJson(const nlohmann::json& j, T& v) {
  return FromJson(j, TypeOf<T>(), &v);
}

}  // namespace quic::wire::value
