// PATH_INFO: the client's description of one of its paths. The body after the type byte is
// the record in the self-describing value encoding, written by an encoder made for this one
// frame, so every frame repeats the record's definition.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/value_type.h"

namespace quic::wire {

struct PathInfoFrame : Frame {
  ::quic::protocol::PathID PathID = 0;
  uint8_t Priority = 0;
  // The local UDP address in its text form ("10.0.0.2:443", "[2001:db8::1]:443"); the wire
  // carries the text, so a peer's value is kept as it came.
  std::string LocalAddr;
  // Name of the network interface.
  std::string NIC;

  PathInfoFrame() = default;
  PathInfoFrame(::quic::protocol::PathID path_id, uint8_t priority, std::string local_addr,
                std::string nic)
      : PathID(path_id),
        Priority(priority),
        LocalAddr(std::move(local_addr)),
        NIC(std::move(nic)) {}
  PathInfoFrame(::quic::protocol::PathID path_id, uint8_t priority,
                const base::net::UDPAddr& local_addr, std::string nic)
      : PathInfoFrame(path_id, priority, local_addr.String(), std::move(nic)) {}
  PathInfoFrame(const PathInfoFrame&) = default;
  PathInfoFrame& operator=(const PathInfoFrame&) = default;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kPathInfo; }
  // The whole frame's length, found by encoding it.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;

  bool operator==(const PathInfoFrame& o) const {
    return PathID == o.PathID && Priority == o.Priority && LocalAddr == o.LocalAddr && NIC == o.NIC;
  }

  // LocalAddr read as a numeric UDP address.
  base::Result<base::net::UDPAddr> LocalUDPAddr() const {
    return base::net::UDPAddr::Parse(LocalAddr);
  }

  static const value::ValueType& ValueRecord();
};

// Reads the type byte and one record, leaving `r` just after the record's messages so the
// frames that follow parse normally. On a decoding error `out` holds what was decoded.
base::Error ParsePathInfoFrame(base::ByteReader& r, protocol::VersionNumber version,
                               PathInfoFrame& out);

}  // namespace quic::wire
