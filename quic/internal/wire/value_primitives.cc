/*
 * Writes and reads the basic forms of the value encoding. Signed integers, floats and lengths are
 * first mapped to an unsigned integer, so AppendUint and ReadUint alone decide the byte layout.
 */
#include "quic/internal/wire/value_primitives.h"

#include <bit>

namespace quic::wire::value {

void AppendUint(base::Bytes& out, uint64_t u) {
  if (u < 128) {
    out.push_back(static_cast<uint8_t>(u));
    return;
  }
  // For 300, 55 leading zero bits are 6 whole bytes, so n is 2 and the output is FE 01 2C.
  int n = 8 - std::countl_zero(u) / 8;
  out.push_back(static_cast<uint8_t>(-n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void AppendInt(base::Bytes& out, int64_t i) {
  auto u = static_cast<uint64_t>(i);
  // -3 becomes 2, then 5. Working on unsigned bits keeps INT64_MIN from overflowing.
  AppendUint(out, i < 0 ? (~u << 1) | 1 : u << 1);
}

void AppendFloat(base::Bytes& out, double f) {
  // Round values end in zero bytes, which the swap moves to the front where they are dropped: 1.0
  // takes three bytes, FE F0 3F.
  AppendUint(out, __builtin_bswap64(std::bit_cast<uint64_t>(f)));
}

void AppendText(base::Bytes& out, std::string_view s) {
  AppendUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

base::Error ReadUint(base::ByteReader& in, uint64_t& out) {
  uint8_t b;
  if (!in.ReadByte(b)) return base::Error::UnexpectedEOF();
  if (b < 128) {
    out = b;
    return {};
  }
  int n = -static_cast<int8_t>(b);
  if (n > 8) return base::Error::New("value: invalid unsigned integer count byte");
  // Checking the length here lets the loop ignore ReadByte's result.
  if (in.Len() < static_cast<size_t>(n)) return base::Error::UnexpectedEOF();
  uint64_t u = 0;
  for (int i = 0; i < n; ++i) {
    in.ReadByte(b);
    u = (u << 8) | b;
  }
  out = u;
  return {};
}

base::Error ReadInt(base::ByteReader& in, int64_t& out) {
  uint64_t u;
  BASE_RETURN_IF_ERROR(ReadUint(in, u));
  out = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return {};
}

base::Error ReadFloat(base::ByteReader& in, double& out) {
  uint64_t u;
  BASE_RETURN_IF_ERROR(ReadUint(in, u));
  out = std::bit_cast<double>(__builtin_bswap64(u));
  return {};
}

base::Error ReadLength(base::ByteReader& in, size_t& out) {
  uint64_t u;
  BASE_RETURN_IF_ERROR(ReadUint(in, u));
  if (u > in.Len()) return base::Error::New("value: length exceeds the data left");
  out = static_cast<size_t>(u);
  return {};
}

}  // namespace quic::wire::value
