/*
 * Builds descriptions for types without parts and reads integers of a described width through an
 * untyped pointer, widening them to 64 bits.
 */
#include "quic/internal/wire/value_type.h"

namespace quic::wire::value::internal {

ValueType Scalar(Kind kind, uint8_t bits, const char* name, bool duration) {
  ValueType t;
  t.kind = kind;
  t.bits = bits;
  t.duration = duration;
  t.name = name;
  t.qualified_name = name;
  return t;
}

}  // namespace quic::wire::value::internal

namespace quic::wire::value {

int64_t ReadSigned(const ValueType& t, const void* v) {
  // Must precede the switch: a Duration also has 64 bits but is a class, not an int64_t.
  if (t.duration) return static_cast<const base::Duration*>(v)->Nanos();
  switch (t.bits) {
    case 8:
      return *static_cast<const int8_t*>(v);
    case 16:
      return *static_cast<const int16_t*>(v);
    case 32:
      return *static_cast<const int32_t*>(v);
    default:
      return *static_cast<const int64_t*>(v);
  }
}

uint64_t ReadUnsigned(const ValueType& t, const void* v) {
  // The pointer type must match the width, or bytes beyond a narrow field would be read.
  switch (t.bits) {
    case 8:
      return *static_cast<const uint8_t*>(v);
    case 16:
      return *static_cast<const uint16_t*>(v);
    case 32:
      return *static_cast<const uint32_t*>(v);
    default:
      return *static_cast<const uint64_t*>(v);
  }
}

}  // namespace quic::wire::value
