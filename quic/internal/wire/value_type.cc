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
