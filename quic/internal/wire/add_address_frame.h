// ADD_ADDRESS: a further address of the sender.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class AddAddressFrame : public Frame {
 public:
  uint8_t IPVersion = 0;  // 4 or 6
  // IPv4 in either form for IPVersion 4; for 6, an IPv4 address is written in the mapped form.
  base::net::UDPAddr Addr;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kAddAddress; }
  // Fails wherever Write would, so that it always equals the bytes written.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;
};

// A parsed IPv4 address is held in the 16-byte mapped form.
base::Result<AddAddressFrame> ParseAddAddressFrame(base::ByteReader& r,
                                                   protocol::VersionNumber version);

}  // namespace quic::wire
