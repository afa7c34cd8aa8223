#include "quic/internal/wire/frame_types.h"

#include <gtest/gtest.h>

#include <string>

namespace quic::wire {
namespace {

TEST(FrameTypesTest, EveryTypeByteHasItsKind) {
  for (int t = 0; t < 256; ++t) {
    FrameKind want;
    if (t >= 0x80) {
      want = FrameKind::kStream;
    } else if (t >= 0x40) {
      want = FrameKind::kAck;
    } else if (t >= 0x30) {
      want = FrameKind::kDatagramFlow;
    } else if (t >= 0x20) {
      want = FrameKind::kCongestionFeedback;
    } else {
      switch (t) {
        case 0x00:
          want = FrameKind::kPadding;
          break;
        case 0x01:
          want = FrameKind::kRstStream;
          break;
        case 0x02:
          want = FrameKind::kConnectionClose;
          break;
        case 0x03:
          want = FrameKind::kGoaway;
          break;
        case 0x04:
          want = FrameKind::kWindowUpdate;
          break;
        case 0x05:
          want = FrameKind::kBlocked;
          break;
        case 0x06:
          want = FrameKind::kStopWaiting;
          break;
        case 0x07:
          want = FrameKind::kPing;
          break;
        case 0x10:
          want = FrameKind::kAddAddress;
          break;
        case 0x11:
          want = FrameKind::kClosePath;
          break;
        case 0x12:
          want = FrameKind::kPaths;
          break;
        case 0x13:
          want = FrameKind::kPathInfo;
          break;
        default:
          want = FrameKind::kUnknown;
          break;
      }
    }
    EXPECT_EQ(FrameKindOf(static_cast<uint8_t>(t)), want) << t;
  }
  EXPECT_EQ(std::string(FrameKindName(FrameKind::kClosePath)), "close_path");
  EXPECT_EQ(std::string(FrameKindName(FrameKind::kUnknown)), "unknown");
}

}  // namespace
}  // namespace quic::wire
