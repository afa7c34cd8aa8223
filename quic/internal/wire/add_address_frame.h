// ADD_ADDRESS: a further address of the sender.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

// A UDP address. IP holds 4 bytes (IPv4) or 16 (IPv6, or IPv4 in the mapped form
// ::ffff:a.b.c.d); anything else is not an address.
struct UDPAddr {
  base::Bytes IP;
  uint16_t Port = 0;
  // "a.b.c.d:port" for IPv4 in either form, "[v6]:port" for IPv6, ":port" without an IP.
  std::string String() const;
  bool operator==(const UDPAddr&) const = default;
};

// The IPv4 address in `ip` (either form) into out; false when it is not IPv4.
bool ToIPv4(const base::Bytes& ip, uint8_t out[4]);

class AddAddressFrame : public Frame {
 public:
  uint8_t IPVersion = 0;  // 4 or 6
  UDPAddr Addr;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  // Fails wherever Write would, so that it always equals the bytes written.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;
};

// A parsed IPv4 address is held in the 16-byte mapped form.
base::Result<AddAddressFrame> ParseAddAddressFrame(base::ByteReader& r,
                                                   protocol::VersionNumber version);

}  // namespace quic::wire
