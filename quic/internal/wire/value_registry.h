// The process-wide registry of wire type ids. Program-defined types (records, lists, the time
// value) take ids from one counter the first time the process encodes them: a record before
// its field types, a list after its element type, field types in field order, depth first.
// Receivers map ids per stream, so the numbers only matter for byte-exact comparisons.
// A list's definition carries its name ("[]string") only when the list was first met as a
// record field; first met as a list element or as a value of its own it goes unnamed.
#pragma once

#include <cstdint>
#include <string>

#include "quic/internal/wire/value_type.h"

namespace quic::wire::value {

// The id of `t`, assigning ids to it and to the types it contains when first seen.
// Thread-safe.
int64_t TypeId(const ValueType& t);
// The name its definition carries (assigning ids like TypeId).
std::string TypeName(const ValueType& t);

// Forgets every assignment and restarts the counter at `first` (at least kFirstUserId).
// For start-up and tests: encoders already running would see ids change.
void SetFirstTypeId(int64_t first);

}  // namespace quic::wire::value
