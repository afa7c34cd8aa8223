// STOP_WAITING: the lowest packet number the sender still cares about, written relative to
// the packet that carries the frame.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class StopWaitingFrame : public Frame {
 public:
  protocol::PacketNumber LeastUnacked = 0;
  // Of the carrying packet; the packer fills both before writing. Unset on parsed frames.
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::PacketNumber PacketNumber = 0;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kStopWaiting; }
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber version) const override;
};

// `packet_number` and `pn_len` are those of the carrying packet. A delta beyond the packet
// number is QuicError InvalidStopWaitingData.
base::Result<StopWaitingFrame> ParseStopWaitingFrame(base::ByteReader& r,
                                                     protocol::PacketNumber packet_number,
                                                     protocol::PacketNumberLen pn_len,
                                                     protocol::VersionNumber version);

}  // namespace quic::wire
