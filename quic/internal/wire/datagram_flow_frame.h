// DATAGRAM_FLOW: one message, or one fragment of a message, of an unreliable datagram flow.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

class DatagramFlowFrame : public Frame {
 public:
  // Only the low 24 bits travel.
  protocol::DatagramFlowID FlowID = 0;
  uint32_t SeqNum = 0;
  // The carrying packet is tracked for acknowledgement and retransmission.
  bool AckPresent = false;
  // Timestamp travels.
  bool EnhancementPresent = false;
  uint32_t Timestamp = 0;
  bool FragPresent = false;
  // Only the low 16 bits travel.
  protocol::ByteCount FragOffset = 0;
  // Without it the frame runs to the end of the packet.
  bool DataLenPresent = false;
  base::Bytes Data;
  // Length of the whole message, on frames made by reassembly; 0 otherwise.
  protocol::ByteCount DataRealLength = 0;

  base::Error Write(base::Bytes& b, protocol::VersionNumber version) override;
  FrameKind Kind() const override { return FrameKind::kDatagramFlow; }
  // The header with the timestamp counted whether present or not, without data: 16 with the
  // length field, 14 without. Callers add the data length.
  base::Result<protocol::ByteCount> MinLength(protocol::VersionNumber) const override {
    return protocol::ByteCount{DataLenPresent ? 16u : 14u};
  }
  protocol::ByteCount DataLen() const { return DataRealLength != 0 ? DataRealLength : Data.size(); }
};

// Errors of a too short length field are QuicError 47 "data len %d too short".
base::Result<DatagramFlowFrame> ParseDatagramFlowFrame(base::ByteReader& r,
                                                       protocol::VersionNumber version);

}  // namespace quic::wire
