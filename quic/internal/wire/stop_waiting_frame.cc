/*
 * Encodes LeastUnacked as a distance back from the packet that carries the frame, and undoes it on
 * reading. The writer takes that packet's number and length from the frame's own fields, so they
 * must be filled first; the parser gets them as arguments. For packet 100 and LeastUnacked 90 the
 * wire holds 10, and the parser computes 100 - 10 = 90.
 */
#include "quic/internal/wire/stop_waiting_frame.h"

#include <string>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/frame_types.h"
#include "quic/qerr/errors.h"

namespace quic::wire {

namespace {
constexpr const char* kLenNotSet = "StopWaitingFrame: PacketNumberLen not set";
bool ValidLen(protocol::PacketNumberLen l) { return l == 1 || l == 2 || l == 4 || l == 6; }
}  // namespace

base::Error StopWaitingFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  if (PacketNumber == 0) return base::Error::New("StopWaitingFrame: PacketNumber not set");
  // Keeps the difference written below from going under zero; equality passes and gives 0.
  if (PacketNumber < LeastUnacked) {
    return base::Error::New(
        "StopWaitingFrame: LeastUnacked can't be greater than the packet number");
  }
  // Goes in ahead of the length check, so an unusable PacketNumberLen leaves this one byte in b,
  // whereas the refusals above leave b as it was.
  b.push_back(kStopWaitingType);
  if (!ValidLen(PacketNumberLen)) return base::Error::New(kLenNotSet);
  ack_blocks::WriteUintLen(b, protocol::GetByteOrder(version), PacketNumber - LeastUnacked,
                           PacketNumberLen);
  return {};
}

base::Result<protocol::ByteCount> StopWaitingFrame::MinLength(protocol::VersionNumber) const {
  // Any length the writer refuses is refused here too, so the two always agree.
  if (!ValidLen(PacketNumberLen)) return base::Error::New(kLenNotSet);
  return static_cast<protocol::ByteCount>(PacketNumberLen) + 1;
}

base::Result<StopWaitingFrame> ParseStopWaitingFrame(base::ByteReader& r,
                                                     protocol::PacketNumber packet_number,
                                                     protocol::PacketNumberLen pn_len,
                                                     protocol::VersionNumber version) {
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  auto delta = protocol::GetByteOrder(version).ReadUintN(r, pn_len);
  if (!delta.ok()) return delta.error();
  // A distance equal to the packet number passes and yields LeastUnacked 0; one more would run
  // below zero.
  if (*delta > packet_number) {
    return qerr::Error(qerr::InvalidStopWaitingData,
                       "invalid LeastUnackedDelta " + std::to_string(*delta) + " > packetNumber " +
                           std::to_string(packet_number));
  }
  StopWaitingFrame f;
  f.LeastUnacked = packet_number - *delta;
  return f;
}

}  // namespace quic::wire
