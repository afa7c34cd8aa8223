// PATH_INFO: the client's description of one of its paths. The body after the type byte is
// the record in the self-describing value encoding, written by an encoder made for this one
// frame, so every frame repeats the record's definition.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"
#include "quic/internal/wire/value_type.h"

namespace quic::wire {

inline constexpr uint8_t kPathInfoFrameType = 0x13;

struct PathInfoFrame : Frame {
  ::quic::protocol::PathID PathID = 0;
  uint8_t Priority = 0;
  // IP address, a colon, the port.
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
  PathInfoFrame(const PathInfoFrame&) = default;
  PathInfoFrame& operator=(const PathInfoFrame&) = default;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  // The whole frame's length, found by encoding it.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;

  bool operator==(const PathInfoFrame& o) const {
    return PathID == o.PathID && Priority == o.Priority && LocalAddr == o.LocalAddr && NIC == o.NIC;
  }

  static const value::ValueType& ValueRecord();
};

// Reads the type byte and one record, leaving `r` just after the record's messages so the
// frames that follow parse normally. On a decoding error `out` holds what was decoded.
base::Error ParsePathInfoFrame(base::ByteReader& r, protocol::VersionNumber version,
                               PathInfoFrame& out);

}  // namespace quic::wire
