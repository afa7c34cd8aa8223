// Decoder of one input stream. It learns the sender's type definitions as they arrive and
// decodes each value into a local record by field name; wire fields the local record lacks
// are skipped, local fields the value lacks keep their value. One decoder per stream; not
// thread-safe.
//
// Everything is bounded by the input: a message may not be longer than the bytes left (in
// memory) or `max_message` (streams); every length and count is checked against the bytes
// left in its message before anything is allocated; nesting is limited to kMaxDepth and the
// number of definitions per stream to kMaxTypes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

class Decoder {
 public:
  // Reads exactly n bytes into dst: EOF when nothing was left, unexpected EOF when the data
  // ended part way.
  using ReadFn = std::function<base::Error(uint8_t* dst, size_t n)>;

  static constexpr size_t kMaxStreamMessage = 1 << 20;
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxTypes = 1024;

  // Reads from `in`, consuming exactly the messages it decodes; `in` must outlive the decoder.
  explicit Decoder(base::ByteReader& in);
  explicit Decoder(ReadFn read, size_t max_message = kMaxStreamMessage);

  template <typename T>
  base::Error Decode(T& out) {
    return DecodeValue(TypeOf<T>(), &out);
  }
  // Reads messages until one value has been decoded into `out`, an object of the C++ type
  // `t` describes. EOF when the input ended before any message; unexpected EOF when it ended
  // after definitions but before a value.
  base::Error DecodeValue(const ValueType& t, void* out);
  // Reads the next value, of whatever type the sender gave it (records, lists, arrays, maps,
  // interface values, self-encoded and basic values), and drops it; errors as above. Reads
  // exactly that value's messages, nothing behind them.
  base::Error Discard();

 private:
  // Shared by DecodeValue and Discard: `t` null drops the value.
  base::Error Next(const ValueType* t, void* out);
  enum class Form : uint8_t { kArray, kList, kRecord, kMap, kSelf };
  struct WireField {
    std::string name;
    int64_t id = 0;
  };
  struct WireType {
    Form form = Form::kRecord;
    // Which self-encoded description (0 own form, 1 binary, 2 text).
    int self_variant = 0;
    std::string name;
    int64_t elem = 0;
    int64_t key = 0;
    std::vector<WireField> fields;
  };
  // For a wire record decoded into a local record: the local field of each wire field, or
  // null to skip it.
  struct Plan {
    std::vector<const Field*> by_wire;
  };

  base::Error ReadMessage(base::ByteSpan& body);
  // `embedded`: inside an interface value, where more of the value follows the definition.
  base::Error Define(int64_t id, base::ByteReader& r, bool embedded = false);
  const WireType* Lookup(int64_t id) const;
  base::Error Compatible(const ValueType& t, int64_t wire, int depth);
  base::Error DecodeInto(base::ByteReader& r, int64_t wire, const ValueType& t, void* out,
                         int depth, const std::string& field);
  base::Error Skip(base::ByteReader& r, int64_t wire, int depth);
  base::Error SkipInterface(base::ByteReader& r);

  base::ByteReader* in_ = nullptr;
  ReadFn read_;
  size_t max_message_ = 0;
  base::Bytes storage_;
  std::unordered_map<int64_t, WireType> types_;
  std::map<std::pair<int64_t, const ValueType*>, Plan> plans_;
};

}  // namespace quic::wire::value
