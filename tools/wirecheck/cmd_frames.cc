// frames-parse / frames-write: frames as hex on one side and JSON objects with the records'
// field names on the other. Durations are integer nanoseconds, byte strings hex, addresses
// "ip:port".

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/frame_types.h"
#include "quic/internal/wire/goaway_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/value_json.h"
#include "quic/internal/wire/window_update_frame.h"
#include "tools/wirecheck/command.h"
#include "tools/wirecheck/frame_json.h"

namespace wirecheck {
namespace {

using namespace quic;        // NOLINT
using namespace quic::wire;  // NOLINT

// Turns frame bytes into JSON and back, for the protocol version that this helper reads from the
// flags. FramesParse walks one buffer with a single reader that the per-type parsers share, each
// moving it past its own frame, so objects come out in wire order. FramesWrite takes one JSON
// object per line through WriteOne, which builds the frame and lets it write itself. Both stop at
// the first error.
bool ReadVersion(const std::vector<std::string>& args, protocol::VersionNumber& v) {
  int64_t n;
  if (!ParseInt(Flag(args, "--version"), n)) return false;
  v = n;
  return true;
}

// Each object is printed as soon as its frame is parsed, so the frames ahead of a bad one still
// appear on stdout when the command fails.
int FramesParse(const std::vector<std::string>& args) {
  protocol::VersionNumber version;
  if (!ReadVersion(args, version)) return Fail("frames-parse: --version V is required");
  int64_t pn = 0, pnlen = 0;
  // Both numbers are checked before any frame is read, so a malformed value is an error even if
  // the input holds no STOP_WAITING frame.
  if (HasFlag(args, "--pn") && !ParseInt(Flag(args, "--pn"), pn)) return Fail("bad --pn");
  if (HasFlag(args, "--pnlen") && !ParseInt(Flag(args, "--pnlen"), pnlen)) {
    return Fail("bad --pnlen");
  }
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string hex;
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
  }
  base::Bytes data;
  if (!base::HexDecode(hex, data)) return Fail("frames-parse: input is not hex");

  base::ByteReader r(data);
  auto emit = [](const json& j) { std::printf("%s\n", Dump(j).c_str()); };
  // Each parse consumes at least the type byte, so this ends.
  while (r.Len() > 0) {
    uint8_t type = 0;
    // Peeked, not consumed: the frame parsers below expect the reader to stand on the type byte.
    r.PeekByte(type);
    const FrameKind kind = FrameKindOf(type);
    base::Error err;
    // Generic so that it accepts the result of any frame type. It either prints the frame or
    // leaves the error in err, which is tested once after the switch.
    auto take = [&](auto result) {
      if (!result.ok()) {
        err = result.error();
        return;
      }
      emit(FrameToJson(*result));
    };
    switch (kind) {
      case FrameKind::kPadding:
        // Padding takes up all that is left, so parsing ends here. The type byte was just peeked
        // and is therefore counted: with 5 bytes left, Length is 5.
        emit({{"type", "padding"}, {"Length", r.Len()}});
        return 0;
      case FrameKind::kPathInfo: {
        PathInfoFrame f;
        // This parser fills a frame passed to it and returns a plain error, so it cannot go
        // through take.
        err = ParsePathInfoFrame(r, version, f);
        if (!err) emit(FrameToJson(f));
        break;
      }
      case FrameKind::kAck:
        take(ParseAckFrame(r, version));
        break;
      case FrameKind::kStream:
        take(ParseStreamFrame(r, version));
        break;
      case FrameKind::kStopWaiting:
        // The frame holds its value as a delta from the number of the packet that carries it, in
        // as many bytes as that number has. Neither can be found in the frame bytes, so the
        // defaults of 0 are not accepted here.
        if (!HasFlag(args, "--pn") || !HasFlag(args, "--pnlen")) {
          return Fail("frames-parse: a STOP_WAITING frame needs --pn and --pnlen");
        }
        take(ParseStopWaitingFrame(r, static_cast<protocol::PacketNumber>(pn),
                                   static_cast<protocol::PacketNumberLen>(pnlen), version));
        break;
      case FrameKind::kRstStream:
        take(ParseRstStreamFrame(r, version));
        break;
      case FrameKind::kConnectionClose:
        take(ParseConnectionCloseFrame(r, version));
        break;
      case FrameKind::kGoaway:
        take(ParseGoawayFrame(r, version));
        break;
      case FrameKind::kWindowUpdate:
        take(ParseWindowUpdateFrame(r, version));
        break;
      case FrameKind::kBlocked:
        take(ParseBlockedFrame(r, version));
        break;
      case FrameKind::kPing:
        take(ParsePingFrame(r, version));
        break;
      case FrameKind::kAddAddress:
        take(ParseAddAddressFrame(r, version));
        break;
      case FrameKind::kPaths:
        take(ParsePathsFrame(r, version));
        break;
      case FrameKind::kDatagramFlow:
        take(ParseDatagramFlowFrame(r, version));
        break;
      case FrameKind::kClosePath: {
        auto p = ParseClosePathFrame(r, version);
        // A frame and an error can come back together. The frame is then still printed, with the
        // error text inside its object.
        if (p.frame) {
          json j = FrameToJson(*p.frame);
          if (p.error) j["error"] = p.error.Text();
          emit(j);
        }
        // The ranges error is the one a receiver steps over.
        if (p.error && !IsClosePathRangesError(p.error)) err = p.error;
        break;
      }
      // Congestion feedback has a kind of its own but is reported as an unknown type. Without a
      // length for the frame there is no way to find where the next one starts, so the command
      // stops.
      case FrameKind::kCongestionFeedback:
      case FrameKind::kUnknown: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "frames-parse: unknown frame type 0x%02x", type);
        return Fail(buf);
      }
    }
    // An error from any case ends the run here, since the next frame is looked for where the
    // reader stands.
    if (err) return Fail("frames-parse: " + std::string(FrameKindName(kind)) + ": " + err.Text());
  }
  return 0;
}

// Builds and writes one frame; returns the error text, empty on success.
std::string WriteOne(const json& j, protocol::VersionNumber version,
                     const std::vector<std::string>& args, base::Bytes& out) {
  int64_t pn = 0, pnlen = 0;
  ParseInt(Flag(args, "--pn", "0"), pn);
  ParseInt(Flag(args, "--pnlen", "0"), pnlen);
  base::Result<FramePtr> f = FrameFromJson(j, pn, pnlen);
  if (!f) return f.error().Text();
  base::Error err = (*f)->Write(out, version);
  return err ? err.Text() : "";
}

int FramesWrite(const std::vector<std::string>& args) {
  protocol::VersionNumber version;
  if (!ReadVersion(args, version)) return Fail("frames-write: --version V is required");
  std::string line;
  // One frame per line, one hex line out per frame.
  while (std::getline(std::cin, line)) {
    // The carriage return is in the set so that an empty line of a CRLF file also counts as blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    base::Bytes out;
    std::string err;
    // The try covers WriteOne as well as the parse, so an exception raised while the frame is
    // built from the object is reported like malformed JSON.
    try {
      json j = json::parse(line);
      if (!j.is_object()) return Fail("frames-write: each line must be a JSON object");
      err = WriteOne(j, version, args, out);
    } catch (const std::exception& e) {
      return Fail(std::string("frames-write: ") + e.what());
    }
    if (!err.empty()) return Fail("frames-write: " + err);
    std::printf("%s\n", base::HexEncode(out).c_str());
  }
  return 0;
}

// The header commands use the same two variable names in their own source; the unnamed namespaces
// keep them from clashing at link time.
Registration parse_cmd("frames-parse", "--version V [--pn N --pnlen L] < hex", FramesParse);
Registration write_cmd("frames-write", "--version V [--pn N --pnlen L] < json lines", FramesWrite);

}  // namespace
}  // namespace wirecheck
