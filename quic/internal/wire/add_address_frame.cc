/*
 * Writes and parses a frame made of a type byte, an IP version byte, 4 or 16 address bytes and a
 * port. The version byte decides the address length, so both directions branch on it and refuse
 * other values. Only the port's byte order depends on the protocol version.
 */
#include "quic/internal/wire/add_address_frame.h"

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

namespace {

constexpr const char* kUnknownVersion = "AddAddressFrame: unknown IP version";
constexpr const char* kMismatch = "internal inconsistency: Addr does not match IP version";

}  // namespace

// The type and IP version are appended before the address is checked, so a failed call leaves
// those two bytes in b.
base::Error AddAddressFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  b.push_back(kAddAddressType);
  b.push_back(IPVersion);
  if (IPVersion == 4) {
    // Accepts an IPv4 address in its 4-byte or its mapped form; a real IPv6 address gives no
    // value.
    auto v4 = Addr.ip.To4();
    if (!v4) return base::Error::New(kMismatch);
    b.insert(b.end(), v4->begin(), v4->end());
  } else if (IPVersion == 6) {
    if (Addr.ip.IsZero()) return base::Error::New(kMismatch);
    const base::net::IP v6 = Addr.ip.To16();  // named: Bytes() views it
    b.insert(b.end(), v6.Bytes().begin(), v6.Bytes().end());
  } else {
    return base::Error::New(kUnknownVersion);
  }
  protocol::GetByteOrder(version).WriteUint16(b, Addr.port);
  return {};
}

base::Result<protocol::ByteCount> AddAddressFrame::MinLength(protocol::VersionNumber) const {
  if (IPVersion == 4) {
    if (!Addr.ip.Is4()) return base::Error::New(kMismatch);
    // Type, IP version, 4 address bytes and 2 port bytes; the IPv6 case has 16 address bytes and
    // so comes to 20.
    return protocol::ByteCount{8};
  }
  if (IPVersion == 6) {
    if (Addr.ip.IsZero()) return base::Error::New(kMismatch);
    return protocol::ByteCount{20};
  }
  return base::Error::New(kUnknownVersion);
}

base::Result<AddAddressFrame> ParseAddAddressFrame(base::ByteReader& r,
                                                   protocol::VersionNumber version) {
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  AddAddressFrame f;
  if (!r.ReadByte(f.IPVersion)) return base::Error::EOF_();
  uint8_t ip[16];
  if (f.IPVersion == 4) {
    BASE_RETURN_IF_ERROR(r.ReadFull(ip, 4));
    f.Addr.ip = base::net::IP::FromBytes(base::ByteSpan(ip, 4)).To16();
  } else if (f.IPVersion == 6) {
    BASE_RETURN_IF_ERROR(r.ReadFull(ip, 16));
    f.Addr.ip = base::net::IP::FromBytes(base::ByteSpan(ip, 16));
  } else {
    // Without a known version the address length is unknown, so parsing stops before the address.
    return base::Error::New(kUnknownVersion);
  }
  auto port = protocol::GetByteOrder(version).ReadUint16(r);
  if (!port.ok()) return port.error();
  f.Addr.port = *port;
  return f;
}

}  // namespace quic::wire
