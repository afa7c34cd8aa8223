#include "quic/internal/wire/frame_types.h"

#include <gtest/gtest.h>

#include <string>

namespace quic::wire {
namespace {

// The protocol's type-byte map as ranges, transcribed from its dispatch table rather than
// from the code: every byte falls in exactly one range.
struct Range {
  int lo, hi;
  FrameKind kind;
};
constexpr Range kTypeMap[] = {
    {0x00, 0x00, FrameKind::kPadding},
    {0x01, 0x01, FrameKind::kRstStream},
    {0x02, 0x02, FrameKind::kConnectionClose},
    {0x03, 0x03, FrameKind::kGoaway},
    {0x04, 0x04, FrameKind::kWindowUpdate},
    {0x05, 0x05, FrameKind::kBlocked},
    {0x06, 0x06, FrameKind::kStopWaiting},
    {0x07, 0x07, FrameKind::kPing},
    {0x08, 0x0F, FrameKind::kUnknown},
    {0x10, 0x10, FrameKind::kAddAddress},
    {0x11, 0x11, FrameKind::kClosePath},
    {0x12, 0x12, FrameKind::kPaths},
    {0x13, 0x13, FrameKind::kPathInfo},
    {0x14, 0x1F, FrameKind::kUnknown},
    {0x20, 0x2F, FrameKind::kCongestionFeedback},
    {0x30, 0x3F, FrameKind::kDatagramFlow},
    {0x40, 0x7F, FrameKind::kAck},
    {0x80, 0xFF, FrameKind::kStream},
};

TEST(FrameTypesTest, EveryTypeByteHasTheKindOfItsRange) {
  int next = 0;
  for (const Range& r : kTypeMap) {
    ASSERT_EQ(r.lo, next) << "ranges must be contiguous";
    for (int t = r.lo; t <= r.hi; ++t) {
      EXPECT_EQ(FrameKindOf(static_cast<uint8_t>(t)), r.kind)
          << "type 0x" << std::hex << t << " in [0x" << r.lo << ", 0x" << r.hi << "]";
    }
    next = r.hi + 1;
  }
  EXPECT_EQ(next, 0x100);
}

// The first and last byte of each flag-carrying family with every flag bit set or clear:
// the flags must never move a frame into another family.
TEST(FrameTypesTest, FlagBitsStayInTheirFamily) {
  const struct {
    uint8_t type;
    FrameKind kind;
  } cases[] = {
      {0x80, FrameKind::kStream},       {0xC0, FrameKind::kStream},  // FIN
      {0xA0, FrameKind::kStream},       {0x9F, FrameKind::kStream},  // length, offset, ID
      {0x40, FrameKind::kAck},          {0x60, FrameKind::kAck},     // more blocks
      {0x50, FrameKind::kAck},          {0x4F, FrameKind::kAck},     // path ID, length codes
      {0x30, FrameKind::kDatagramFlow}, {0x31, FrameKind::kDatagramFlow},
      {0x3F, FrameKind::kDatagramFlow}, {0x2F, FrameKind::kCongestionFeedback},
      {0x14, FrameKind::kUnknown},      {0x08, FrameKind::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameKindOf(c.type), c.kind) << int(c.type);
}

TEST(FrameTypesTest, NamedConstantsAreTheWireBytes) {
  const struct {
    uint8_t constant, wire;
  } cases[] = {
      {kPaddingType, 0x00},          {kRstStreamType, 0x01},    {kConnectionCloseType, 0x02},
      {kGoawayType, 0x03},           {kWindowUpdateType, 0x04}, {kBlockedType, 0x05},
      {kStopWaitingType, 0x06},      {kPingType, 0x07},         {kAddAddressType, 0x10},
      {kClosePathType, 0x11},        {kPathsType, 0x12},        {kPathInfoType, 0x13},
      {kDatagramFlowTypeBase, 0x30}, {kAckTypeBase, 0x40},      {kStreamTypeBase, 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.wire);
  EXPECT_EQ(std::string(FrameKindName(FrameKind::kClosePath)), "close_path");
  EXPECT_EQ(std::string(FrameKindName(FrameKind::kUnknown)), "unknown");
}

}  // namespace
}  // namespace quic::wire
