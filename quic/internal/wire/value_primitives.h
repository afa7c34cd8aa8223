// The integer, float and length-prefixed forms every part of the value encoding is built from.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace quic::wire::value {

// Below 128 one byte; otherwise the negated byte count and the big-endian bytes without
// leading zeros.
void AppendUint(base::Bytes& out, uint64_t u);
// 2i for i >= 0, 2(-i - 1) + 1 for i < 0, as an unsigned integer.
void AppendInt(base::Bytes& out, int64_t i);
// The double's bits with their byte order reversed, as an unsigned integer.
void AppendFloat(base::Bytes& out, double f);
void AppendText(base::Bytes& out, std::string_view s);

// Fail with unexpected EOF when the data runs short and with a plain error on a bad count byte.
base::Error ReadUint(base::ByteReader& in, uint64_t& out);
base::Error ReadInt(base::ByteReader& in, int64_t& out);
base::Error ReadFloat(base::ByteReader& in, double& out);
// A length that must not exceed the bytes left in `in`.
base::Error ReadLength(base::ByteReader& in, size_t& out);

}  // namespace quic::wire::value
