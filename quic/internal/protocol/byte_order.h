// The two interchangeable integer codecs of the wire format, and the rule that picks one
// from the connection's version.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

// Readers consume bytes one at a time; on the first byte that is missing they return 0 with
// EOF and leave the bytes already read consumed. Writers append and never fail; the 24- to
// 56-bit writers keep only the bytes of their width.
class ByteOrder {
 public:
  virtual ~ByteOrder() = default;
  virtual base::Result<uint64_t> ReadUfloat16(base::ByteReader& r) const = 0;
  virtual base::Result<uint16_t> ReadUint16(base::ByteReader& r) const = 0;
  virtual base::Result<uint32_t> ReadUint32(base::ByteReader& r) const = 0;
  virtual base::Result<uint64_t> ReadUint64(base::ByteReader& r) const = 0;
  virtual base::Result<uint64_t> ReadUintN(base::ByteReader& r, uint8_t n) const = 0;
  virtual void WriteUfloat16(base::Bytes& b, uint64_t v) const = 0;
  virtual void WriteUint16(base::Bytes& b, uint16_t v) const = 0;
  virtual void WriteUint24(base::Bytes& b, uint32_t v) const = 0;
  virtual void WriteUint32(base::Bytes& b, uint32_t v) const = 0;
  virtual void WriteUint40(base::Bytes& b, uint64_t v) const = 0;
  virtual void WriteUint48(base::Bytes& b, uint64_t v) const = 0;
  virtual void WriteUint56(base::Bytes& b, uint64_t v) const = 0;
  virtual void WriteUint64(base::Bytes& b, uint64_t v) const = 0;
  virtual bool IsBigEndian() const = 0;
};

extern const ByteOrder& BigEndian;
extern const ByteOrder& LittleEndian;

// Little-endian below version 39 (the special negative versions included), big-endian from 39.
const ByteOrder& GetByteOrder(VersionNumber v);

// ufloat16: 5-bit exponent, 11-bit mantissa with an implied leading one; encoding rounds down
// and clamps at 0xFFFF.
uint16_t EncodeUfloat16(uint64_t v);
uint64_t DecodeUfloat16(uint16_t code);

}  // namespace quic::protocol
