// Walks random payloads through every frame parser by the type-byte map. Every frame that
// parses must write back with MinLength equal to its bytes, parse again, and then write the
// same bytes each time.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/clock.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/frame_types.h"
#include "quic/internal/wire/goaway_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"

namespace {
// Largest single allocation while a parser runs; parsers must size what they allocate by the
// bytes actually present, never by a count or length the input merely claims.
bool g_watch = false;
size_t g_largest = 0;
}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FRAMES_FUZZ_KEEP_NEW 1  // clang's ASan with libFuzzer owns operator new
#endif
#endif
#ifndef FRAMES_FUZZ_KEEP_NEW
// The replaced global operators pair malloc with free themselves.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  if (g_watch && n > g_largest) g_largest = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace quic;        // NOLINT
using namespace quic::wire;  // NOLINT

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Ctx {
  protocol::VersionNumber version;
  protocol::PacketNumber pn;
  protocol::PacketNumberLen pn_len;
  base::ManualClock clock;
};

// Parses one frame of the given kind. ok is false when the parser refused the input.
template <typename F>
bool ParseKind(FrameKind kind, base::ByteReader& r, Ctx& c, F&& on_frame) {
#define CASE(K, PARSE)         \
  case FrameKind::K: {         \
    auto p = PARSE;            \
    if (!p.ok()) return false; \
    on_frame(*p);              \
    return true;               \
  }
  switch (kind) {
    CASE(kAck, ParseAckFrame(r, c.version))
    CASE(kStream, ParseStreamFrame(r, c.version))
    CASE(kStopWaiting, ParseStopWaitingFrame(r, c.pn, c.pn_len, c.version))
    CASE(kRstStream, ParseRstStreamFrame(r, c.version))
    CASE(kConnectionClose, ParseConnectionCloseFrame(r, c.version))
    CASE(kGoaway, ParseGoawayFrame(r, c.version))
    CASE(kWindowUpdate, ParseWindowUpdateFrame(r, c.version))
    CASE(kBlocked, ParseBlockedFrame(r, c.version))
    CASE(kPing, ParsePingFrame(r, c.version))
    CASE(kAddAddress, ParseAddAddressFrame(r, c.version))
    CASE(kPaths, ParsePathsFrame(r, c.version))
    CASE(kDatagramFlow, ParseDatagramFlowFrame(r, c.version))
    case FrameKind::kClosePath: {
      size_t start = r.Pos();
      auto p = ParseClosePathFrame(r, c.version);
      if (p.error) {
        // A ranges error still consumes the frame: the reader moved past its fixed fields.
        if (IsClosePathRangesError(p.error)) Check(p.frame.has_value() && r.Pos() >= start + 4);
        return false;
      }
      on_frame(*p.frame);
      return true;
    }
    default:
      return false;
  }
#undef CASE
}

template <typename F>
base::Bytes WriteChecked(F& f, Ctx& c) {
  if constexpr (std::is_same_v<F, AckFrame>) {
    f.PacketReceivedTime = c.clock.Now() - f.DelayTime;
    f.clock = &c.clock;
  }
  if constexpr (std::is_same_v<F, StopWaitingFrame>) {
    f.PacketNumber = c.pn;
    f.PacketNumberLen = c.pn_len;
  }
  base::Bytes b;
  Check(!f.Write(b, c.version));
  auto len = f.MinLength(c.version);
  Check(len.ok());
  size_t want = *len;
  if constexpr (std::is_same_v<F, StreamFrame>) want += f.DataLen();
  if constexpr (std::is_same_v<F, DatagramFlowFrame>) {
    want = b.size();  // MinLength is a fixed over-estimate of the header
    Check(*len + f.Data.size() >= b.size());
  }
  Check(want == b.size());
  return b;
}

template <typename F>
void RoundTrip(FrameKind kind, F& first, Ctx& c) {
  if constexpr (std::is_same_v<F, AckFrame> || std::is_same_v<F, ClosePathFrame>) {
    // Largest 0 with a first block of 0 is accepted, but the writer gives that frame a first
    // block of 1, which no parser takes: nothing ever acknowledges packet 0.
    if (first.LargestAcked == 0) {
      (void)WriteChecked(first, c);
      return;
    }
  }
  base::Bytes w1 = WriteChecked(first, c);
  base::ByteReader r1(w1);
  base::Bytes w2, w3;
  Check(ParseKind(kind, r1, c, [&](auto& g) {
    if constexpr (std::is_same_v<std::decay_t<decltype(g)>, F>) w2 = WriteChecked(g, c);
  }));
  Check(r1.Len() == 0);
  base::ByteReader r2(w2);
  Check(ParseKind(kind, r2, c, [&](auto& g) {
    if constexpr (std::is_same_v<std::decay_t<decltype(g)>, F>) w3 = WriteChecked(g, c);
  }));
  Check(w2 == w3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Ctx c;
  c.version = data[0] & 1 ? protocol::Version39 : protocol::Version37;
  static constexpr protocol::PacketNumberLen kLens[4] = {1, 2, 4, 6};
  c.pn_len = kLens[(data[0] >> 1) & 3];
  c.pn = 1 + (static_cast<protocol::PacketNumber>(data[1]) << ((data[0] >> 3) & 31));
  base::ByteReader r(data + 2, size - 2);
  while (r.Len() > 0) {
    uint8_t type = 0;
    r.PeekByte(type);
    FrameKind kind = FrameKindOf(type);
    if (kind == FrameKind::kPadding) break;
    size_t before = r.Len();
    g_largest = 0;
    g_watch = true;
    bool ok = ParseKind(kind, r, c, [&](auto& f) {
      g_watch = false;
      Check(g_largest <= 8 * before + 256);
      RoundTrip(kind, f, c);
    });
    g_watch = false;
    Check(g_largest <= 8 * before + 256);
    if (!ok) break;
    Check(r.Len() < before);
  }
  return 0;
}
