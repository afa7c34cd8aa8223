// A record with a field of every supported kind, for tests and the wirecheck tool. Its Go
// counterpart lives in tests/go/valenc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "quic/internal/wire/value_time.h"
#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

// Appears in TestRecord both as a list element and as a directly nested field, so one type serves
// both cases.
struct TestInner {
  int64_t A = 0;
  std::string B;
  bool operator==(const TestInner&) const = default;
  static const ValueType& ValueRecord();
};

// Having no members, two values always compare equal.
struct TestEmpty {
  bool operator==(const TestEmpty&) const = default;
  static const ValueType& ValueRecord();
};

// The initialisers give a default record defined values, and the defaulted comparison goes through
// the members in order, so tests can compare whole records. A NaN in Float32 or Float64 makes a
// record unequal even to its own copy.
struct TestRecord {
  bool Bool = false;
  int8_t Int8 = 0;
  int16_t Int16 = 0;
  int32_t Int32 = 0;
  int64_t Int64 = 0;
  uint8_t Uint8 = 0;
  uint16_t Uint16 = 0;
  uint32_t Uint32 = 0;
  uint64_t Uint64 = 0;
  float Float32 = 0;
  double Float64 = 0;
  std::string Text;
  base::Bytes Bytes;
  std::vector<std::string> Texts;
  std::vector<base::Bytes> BytesList;
  std::vector<int32_t> Ints;
  std::vector<std::vector<int64_t>> Matrix;
  std::vector<TestInner> Inners;
  TestInner Nested;
  TestEmpty Empty;
  ValueTime When;
  std::vector<ValueTime> Times;
  base::Duration Wait;
  bool operator==(const TestRecord&) const = default;
  static const ValueType& ValueRecord();
};

}  // namespace quic::wire::value
