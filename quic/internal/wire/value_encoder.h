// Encoder of one output stream: before the first value of a type it sends the definitions of
// the type and of every type inside it that this encoder has not sent yet, then the value.
// One encoder per stream; not thread-safe.
#pragma once

#include <functional>
#include <unordered_set>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

class Encoder {
 public:
  // Receives each message, length prefix and body, in one call.
  using WriteFn = std::function<base::Error(base::ByteSpan message)>;

  // Appends to `out`, which must outlive the encoder.
  explicit Encoder(base::Bytes& out);
  explicit Encoder(WriteFn write);

  template <typename T>
  base::Error Encode(const T& v) {
    return EncodeValue(TypeOf<T>(), &v);
  }
  // `v` points to an object of the C++ type `t` describes. Nothing is written when the value
  // cannot be encoded.
  base::Error EncodeValue(const ValueType& t, const void* v);

 private:
  base::Error SendDefinitions(const ValueType& t);
  base::Error SendMessage(const base::Bytes& body);

  WriteFn write_;
  std::unordered_set<const ValueType*> sent_;
  base::Bytes scratch_;
};

// The body of a value of type `t`, as it follows the type id inside a record (no leading 00
// for non-records). Exposed for the frame writers and tests.
base::Error AppendValue(base::Bytes& out, const ValueType& t, const void* v);

}  // namespace quic::wire::value
