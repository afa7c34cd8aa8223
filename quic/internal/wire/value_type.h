// Type descriptions for the self-describing value encoding. A record type declares its fields
// once, in one table (name, member); the encoder, the decoder, the formatter and the JSON
// bridge all work from that table:
//
//   struct Probe {
//     uint32_t Seq = 0;
//     std::string Name;
//     static const value::ValueType& ValueRecord() {
//       static const value::ValueType t = value::Record<Probe>(
//           "Probe", {VALUE_FIELD(Probe, Seq), VALUE_FIELD(Probe, Name)});
//       return t;
//     }
//   };
//
// Supported member types: bool, int8_t..int64_t, uint8_t..uint64_t, float, double,
// base::Duration (a signed integer of nanoseconds), std::string (text), base::Bytes (byte
// string), ValueTime, std::vector of any of these (lists), and records. Descriptions are
// immutable statics; they are safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "quic/internal/wire/value_time.h"

namespace quic::wire::value {

enum class Kind : uint8_t { kBool, kInt, kUint, kFloat, kBytes, kText, kList, kRecord, kTime };

// Wire type ids of the basic types and the first id of program-defined types.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kTextId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
inline constexpr int64_t kFirstUserId = 64;

struct ValueType;

struct Field {
  std::string name;
  const ValueType* type = nullptr;
  // Address of this field inside an object of the record's C++ type.
  void* (*member)(void* obj) = nullptr;
};

struct ValueType {
  Kind kind = Kind::kBool;
  // Width in bits of integers and floats.
  uint8_t bits = 0;
  // A base::Duration member rather than a plain integer.
  bool duration = false;
  // Record name on the wire; for other kinds the peer runtime's spelling of the type, used to
  // name list definitions ("[]string", "[]main.Inner").
  std::string name;
  // Name used inside list names: the record name qualified by its package, if any.
  std::string qualified_name;

  // kList
  const ValueType* elem = nullptr;
  size_t (*list_size)(const void* list) = nullptr;
  const void* (*list_at)(const void* list, size_t i) = nullptr;
  void* (*list_append)(void* list) = nullptr;  // appends a default element, returns it
  void (*list_clear)(void* list) = nullptr;

  // kRecord
  std::vector<Field> fields;

  // Types that travel with a definition message.
  bool NeedsDefinition() const {
    return kind == Kind::kList || kind == Kind::kRecord || kind == Kind::kTime;
  }
};

namespace internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename M>
struct MemberOf;
template <typename C, typename X>
struct MemberOf<X C::*> {
  using Class = C;
  using Type = X;
};

ValueType Scalar(Kind kind, uint8_t bits, const char* name, bool duration = false);

template <typename T>
inline constexpr bool kDependentFalse = false;

}  // namespace internal

template <typename T>
const ValueType& TypeOf();

namespace internal {

template <typename L>
ValueType ListType() {
  using E = typename L::value_type;
  ValueType t;
  t.kind = Kind::kList;
  t.elem = &TypeOf<E>();
  t.name = "[]" + t.elem->qualified_name;
  t.qualified_name = t.name;
  t.list_size = [](const void* l) { return static_cast<const L*>(l)->size(); };
  t.list_at = [](const void* l, size_t i) -> const void* {
    return &(*static_cast<const L*>(l))[i];
  };
  t.list_append = [](void* l) -> void* { return &static_cast<L*>(l)->emplace_back(); };
  t.list_clear = [](void* l) { static_cast<L*>(l)->clear(); };
  return t;
}

}  // namespace internal

// The description of T. Records provide `static const ValueType& ValueRecord()`.
template <typename T>
const ValueType& TypeOf() {
  using internal::Scalar;
  if constexpr (std::is_same_v<T, bool>) {
    static const ValueType t = Scalar(Kind::kBool, 1, "bool");
    return t;
  } else if constexpr (std::is_same_v<T, int8_t>) {
    static const ValueType t = Scalar(Kind::kInt, 8, "int8");
    return t;
  } else if constexpr (std::is_same_v<T, int16_t>) {
    static const ValueType t = Scalar(Kind::kInt, 16, "int16");
    return t;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    static const ValueType t = Scalar(Kind::kInt, 32, "int32");
    return t;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    static const ValueType t = Scalar(Kind::kInt, 64, "int64");
    return t;
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    static const ValueType t = Scalar(Kind::kInt, 64, "time.Duration", true);
    return t;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    static const ValueType t = Scalar(Kind::kUint, 8, "uint8");
    return t;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    static const ValueType t = Scalar(Kind::kUint, 16, "uint16");
    return t;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    static const ValueType t = Scalar(Kind::kUint, 32, "uint32");
    return t;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    static const ValueType t = Scalar(Kind::kUint, 64, "uint64");
    return t;
  } else if constexpr (std::is_same_v<T, float>) {
    static const ValueType t = Scalar(Kind::kFloat, 32, "float32");
    return t;
  } else if constexpr (std::is_same_v<T, double>) {
    static const ValueType t = Scalar(Kind::kFloat, 64, "float64");
    return t;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static const ValueType t = Scalar(Kind::kText, 0, "string");
    return t;
  } else if constexpr (std::is_same_v<T, base::Bytes>) {
    static const ValueType t = Scalar(Kind::kBytes, 0, "[]uint8");
    return t;
  } else if constexpr (std::is_same_v<T, ValueTime>) {
    static const ValueType t = [] {
      ValueType v = Scalar(Kind::kTime, 0, "Time");
      v.qualified_name = "time.Time";
      return v;
    }();
    return t;
  } else if constexpr (internal::IsVector<T>::value) {
    static const ValueType t = internal::ListType<T>();
    return t;
  } else if constexpr (requires { T::ValueRecord(); }) {
    return T::ValueRecord();
  } else {
    static_assert(internal::kDependentFalse<T>, "type has no value description");
  }
}

// One row of a record's field table; M is a pointer to a data member.
template <auto M>
Field MakeField(const char* name) {
  using MT = internal::MemberOf<decltype(M)>;
  using C = typename MT::Class;
  return Field{name, &TypeOf<typename MT::Type>(),
               [](void* obj) -> void* { return &(static_cast<C*>(obj)->*M); }};
}

// The record description of C. `package` qualifies the name inside list names only.
template <typename C>
ValueType Record(std::string name, std::vector<Field> fields, std::string package = "") {
  ValueType t;
  t.kind = Kind::kRecord;
  t.qualified_name = package.empty() ? name : package + "." + name;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

// Pointer to a field inside a const object (the tables hand out mutable addresses).
inline const void* FieldOf(const Field& f, const void* obj) {
  return f.member(const_cast<void*>(obj));
}

// The integer a field of kind kInt (a Duration as nanoseconds) or kUint holds, by its width.
int64_t ReadSigned(const ValueType& t, const void* v);
uint64_t ReadUnsigned(const ValueType& t, const void* v);

}  // namespace quic::wire::value

// A field table row whose wire name is the member's own name.
#define VALUE_FIELD(Class, Member) ::quic::wire::value::MakeField<&Class::Member>(#Member)
