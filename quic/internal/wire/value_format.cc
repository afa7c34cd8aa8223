/*
 * Prints a described value by recursion: the kind in the ValueType picks the C++ type the untyped
 * pointer is cast to, scalars become text at once, and lists and records call FormatValue for
 * their parts and join the results with single spaces. The pointer must match the descriptor,
 * since nothing here checks it. Nothing is kept between calls.
 */
#include "quic/internal/wire/value_format.h"

#include "base/format.h"

namespace quic::wire::value {

std::string FormatValue(const ValueType& t, const void* v) {
  switch (t.kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case Kind::kInt:
      // Durations are integers with a flag, so this test must precede the width switch, or they
      // would print as bare numbers.
      if (t.duration) return base::Sprintf("%v", *static_cast<const base::Duration*>(v));
      switch (t.bits) {
        case 8:
          return std::to_string(*static_cast<const int8_t*>(v));
        case 16:
          return std::to_string(*static_cast<const int16_t*>(v));
        case 32:
          return std::to_string(*static_cast<const int32_t*>(v));
        default:
          return std::to_string(*static_cast<const int64_t*>(v));
      }
    case Kind::kUint:
      switch (t.bits) {
        case 8:
          return std::to_string(*static_cast<const uint8_t*>(v));
        case 16:
          return std::to_string(*static_cast<const uint16_t*>(v));
        case 32:
          return std::to_string(*static_cast<const uint32_t*>(v));
        default:
          return std::to_string(*static_cast<const uint64_t*>(v));
      }
    case Kind::kFloat:
      // A float is not widened first: 0.1f would then print as 0.10000000149011612.
      return t.bits == 32 ? base::Sprintf("%v", *static_cast<const float*>(v))
                          : base::Sprintf("%v", *static_cast<const double*>(v));
    case Kind::kBytes: {
      std::string out = "[";
      for (uint8_t b : *static_cast<const base::Bytes*>(v)) {
        // Size 1 means only the bracket is there, so the first byte gets no space.
        if (out.size() > 1) out += ' ';
        out += std::to_string(b);
      }
      return out + "]";
    }
    case Kind::kText:
      return *static_cast<const std::string*>(v);
    case Kind::kTime:
      return static_cast<const ValueTime*>(v)->String();
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0, n = t.list_size(v); i < n; ++i) {
        if (i) out += ' ';
        out += FormatValue(*t.elem, t.list_at(v, i));
      }
      return out + "]";
    }
    // Unlike the encoder, this keeps zero fields.
    case Kind::kRecord: {
      std::string out = "{";
      for (size_t i = 0; i < t.fields.size(); ++i) {
        if (i) out += ' ';
        const Field& f = t.fields[i];
        out += f.name + ":" + FormatValue(*f.type, FieldOf(f, v));
      }
      return out + "}";
    }
  }
  return "";
}

}  // namespace quic::wire::value
