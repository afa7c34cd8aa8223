// The type-byte map of the protocol: which frame a payload's next type byte starts.
#pragma once

#include <cstdint>

namespace quic::wire {

// Turns a frame's type byte into a kind, and a kind into a printable name, without any state.
// FrameKindOf first tests the families whose low bits vary, then matches the remaining types as
// exact bytes; an unassigned byte becomes kUnknown rather than an error, so callers must handle
// that kind. The enumerators' own values are not wire values: kAddAddress is 8 while its type byte
// is 0x10, so a kind must not be cast to a type byte.
enum class FrameKind : uint8_t {
  kPadding,
  kRstStream,
  kConnectionClose,
  kGoaway,
  kWindowUpdate,
  kBlocked,
  kStopWaiting,
  kPing,
  kAddAddress,
  kClosePath,
  kPaths,
  kPathInfo,
  kCongestionFeedback,  // reserved, never implemented
  kDatagramFlow,
  kAck,
  kStream,
  kUnknown,
};

inline constexpr uint8_t kPaddingType = 0x00;
inline constexpr uint8_t kRstStreamType = 0x01;
inline constexpr uint8_t kConnectionCloseType = 0x02;
inline constexpr uint8_t kGoawayType = 0x03;
inline constexpr uint8_t kWindowUpdateType = 0x04;
inline constexpr uint8_t kBlockedType = 0x05;
inline constexpr uint8_t kStopWaitingType = 0x06;
inline constexpr uint8_t kPingType = 0x07;
inline constexpr uint8_t kAddAddressType = 0x10;
inline constexpr uint8_t kClosePathType = 0x11;
inline constexpr uint8_t kPathsType = 0x12;
inline constexpr uint8_t kPathInfoType = 0x13;
// From here on the constants are bases: the lower bits vary from frame to frame, so a received
// byte must be classified by mask and not compared for equality.
inline constexpr uint8_t kDatagramFlowTypeBase = 0x30;
inline constexpr uint8_t kAckTypeBase = 0x40;
inline constexpr uint8_t kStreamTypeBase = 0x80;

// The order of the tests matters, because the highest set bit decides. 0xC0 has both 0x80 and 0x40
// set and must be a STREAM frame, so the 0x80 test comes first; 0x7F fails it and is an ACK.
constexpr FrameKind FrameKindOf(uint8_t type) {
  if (type & 0x80) return FrameKind::kStream;
  if (type & 0x40) return FrameKind::kAck;
  // The upper half must match exactly: 0x3D masks to 0x30, while 0x13 masks to 0x10 and goes on to
  // the switch.
  if ((type & 0xF0) == 0x30) return FrameKind::kDatagramFlow;
  if ((type & 0xF0) == 0x20) return FrameKind::kCongestionFeedback;
  switch (type) {
    case kPaddingType:
      return FrameKind::kPadding;
    case kRstStreamType:
      return FrameKind::kRstStream;
    case kConnectionCloseType:
      return FrameKind::kConnectionClose;
    case kGoawayType:
      return FrameKind::kGoaway;
    case kWindowUpdateType:
      return FrameKind::kWindowUpdate;
    case kBlockedType:
      return FrameKind::kBlocked;
    case kStopWaitingType:
      return FrameKind::kStopWaiting;
    case kPingType:
      return FrameKind::kPing;
    case kAddAddressType:
      return FrameKind::kAddAddress;
    case kClosePathType:
      return FrameKind::kClosePath;
    case kPathsType:
      return FrameKind::kPaths;
    case kPathInfoType:
      return FrameKind::kPathInfo;
    // Reached by 0x08 to 0x0F and 0x14 to 0x1F.
    default:
      return FrameKind::kUnknown;
  }
}

// Short lower-case name, as the developer tools print it ("ack", "stream", "close_path", ...).
constexpr const char* FrameKindName(FrameKind k) {
  // With no default label, compilers that check enum switches can warn when a new kind has no name
  // here.
  switch (k) {
    case FrameKind::kPadding:
      return "padding";
    case FrameKind::kRstStream:
      return "rst_stream";
    case FrameKind::kConnectionClose:
      return "connection_close";
    case FrameKind::kGoaway:
      return "goaway";
    case FrameKind::kWindowUpdate:
      return "window_update";
    case FrameKind::kBlocked:
      return "blocked";
    case FrameKind::kStopWaiting:
      return "stop_waiting";
    case FrameKind::kPing:
      return "ping";
    case FrameKind::kAddAddress:
      return "add_address";
    case FrameKind::kClosePath:
      return "close_path";
    case FrameKind::kPaths:
      return "paths";
    case FrameKind::kPathInfo:
      return "path_info";
    case FrameKind::kCongestionFeedback:
      return "congestion_feedback";
    case FrameKind::kDatagramFlow:
      return "datagram_flow";
    case FrameKind::kAck:
      return "ack";
    case FrameKind::kStream:
      return "stream";
    case FrameKind::kUnknown:
      break;
  }
  // Also covers a value cast to FrameKind that matches no enumerator, so the result is never null.
  return "unknown";
}

}  // namespace quic::wire
