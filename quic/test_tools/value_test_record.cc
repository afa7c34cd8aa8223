/*
 * Builds the descriptions that tie the test records' C++ members to the value encoding. Each one
 * is a function-local static: it is made on the first call, initialised once even when threads
 * race, and then handed out by reference to the same object.
 */
#include "quic/test_tools/value_test_record.h"

namespace quic::wire::value {

const ValueType& TestInner::ValueRecord() {
  static const ValueType t =
      Record<TestInner>("Inner", {VALUE_FIELD(TestInner, A), VALUE_FIELD(TestInner, B)}, "main");
  return t;
}

const ValueType& TestEmpty::ValueRecord() {
  // The empty field list is deliberate, as the struct has no members to describe.
  static const ValueType t = Record<TestEmpty>("Empty", {}, "main");
  return t;
}

const ValueType& TestRecord::ValueRecord() {
  // Entries follow the declaration order of the struct. The list is kept by hand, so a member
  // added to the struct needs an entry here too, or the description will not mention it.
  static const ValueType t = Record<TestRecord>(
      "TestRecord", {VALUE_FIELD(TestRecord, Bool),      VALUE_FIELD(TestRecord, Int8),
                     VALUE_FIELD(TestRecord, Int16),     VALUE_FIELD(TestRecord, Int32),
                     VALUE_FIELD(TestRecord, Int64),     VALUE_FIELD(TestRecord, Uint8),
                     VALUE_FIELD(TestRecord, Uint16),    VALUE_FIELD(TestRecord, Uint32),
                     VALUE_FIELD(TestRecord, Uint64),    VALUE_FIELD(TestRecord, Float32),
                     VALUE_FIELD(TestRecord, Float64),   VALUE_FIELD(TestRecord, Text),
                     VALUE_FIELD(TestRecord, Bytes),     VALUE_FIELD(TestRecord, Texts),
                     VALUE_FIELD(TestRecord, BytesList), VALUE_FIELD(TestRecord, Ints),
                     VALUE_FIELD(TestRecord, Matrix),    VALUE_FIELD(TestRecord, Inners),
                     VALUE_FIELD(TestRecord, Nested),    VALUE_FIELD(TestRecord, Empty),
                     VALUE_FIELD(TestRecord, When),      VALUE_FIELD(TestRecord, Times),
                     VALUE_FIELD(TestRecord, Wait)},
      "main");
  return t;
}

}  // namespace quic::wire::value
