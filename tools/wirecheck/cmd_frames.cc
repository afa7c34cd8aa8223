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

namespace wirecheck {
namespace {

using json = nlohmann::ordered_json;
using namespace quic;        // NOLINT
using namespace quic::wire;  // NOLINT

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json Ranges(const std::vector<AckRange>& ranges) {
  json a = json::array();
  for (const auto& r : ranges) a.push_back({{"First", r.First}, {"Last", r.Last}});
  return a;
}

std::vector<AckRange> RangesFrom(const json& j) {
  std::vector<AckRange> out;
  if (!j.contains("AckRanges")) return out;
  for (const auto& r : j.at("AckRanges")) {
    out.push_back({r.value<uint64_t>("First", 0), r.value<uint64_t>("Last", 0)});
  }
  return out;
}

json ToJson(const AckFrame& f) {
  return {{"type", "ack"},
          {"PathID", f.PathID},
          {"LargestAcked", f.LargestAcked},
          {"LowestAcked", f.LowestAcked},
          {"AckRanges", Ranges(f.AckRanges)},
          {"DelayTime", f.DelayTime.Nanos()}};
}
json ToJson(const StopWaitingFrame& f) {
  return {{"type", "stop_waiting"}, {"LeastUnacked", f.LeastUnacked}};
}
json ToJson(const StreamFrame& f) {
  return {{"type", "stream"},   {"StreamID", f.StreamID},
          {"FinBit", f.FinBit}, {"DataLenPresent", f.DataLenPresent},
          {"Offset", f.Offset}, {"Data", base::HexEncode(f.Data)}};
}
json ToJson(const RstStreamFrame& f) {
  return {{"type", "rst_stream"},
          {"StreamID", f.StreamID},
          {"ErrorCode", f.ErrorCode},
          {"ByteOffset", f.ByteOffset}};
}
json ToJson(const ConnectionCloseFrame& f) {
  return {
      {"type", "connection_close"}, {"ErrorCode", f.ErrorCode}, {"ReasonPhrase", f.ReasonPhrase}};
}
json ToJson(const GoawayFrame& f) {
  return {{"type", "goaway"},
          {"ErrorCode", f.ErrorCode},
          {"LastGoodStream", f.LastGoodStream},
          {"ReasonPhrase", f.ReasonPhrase}};
}
json ToJson(const WindowUpdateFrame& f) {
  return {{"type", "window_update"}, {"StreamID", f.StreamID}, {"ByteOffset", f.ByteOffset}};
}
json ToJson(const BlockedFrame& f) { return {{"type", "blocked"}, {"StreamID", f.StreamID}}; }
json ToJson(const PingFrame& f) { return {{"type", "ping"}, {"Code", f.Code}, {"SeqID", f.SeqID}}; }
json ToJson(const AddAddressFrame& f) {
  return {{"type", "add_address"}, {"IPVersion", f.IPVersion}, {"Addr", f.Addr.String()}};
}
json ToJson(const ClosePathFrame& f) {
  return {{"type", "close_path"},
          {"PathID", f.PathID},
          {"LargestAcked", f.LargestAcked},
          {"LowestAcked", f.LowestAcked},
          {"AckRanges", Ranges(f.AckRanges)}};
}
json ToJson(const PathsFrame& f) {
  json rtts = json::array();
  for (auto d : f.RemoteRTTs) rtts.push_back(d.Nanos());
  return {{"type", "paths"},
          {"MaxNumPaths", f.MaxNumPaths},
          {"NumPaths", f.NumPaths},
          {"PathIDs", f.PathIDs},
          {"RemoteRTTs", rtts}};
}
json ToJson(const DatagramFlowFrame& f) {
  return {{"type", "datagram_flow"},
          {"FlowID", f.FlowID},
          {"SeqNum", f.SeqNum},
          {"AckPresent", f.AckPresent},
          {"EnhancementPresent", f.EnhancementPresent},
          {"Timestamp", f.Timestamp},
          {"FragPresent", f.FragPresent},
          {"FragOffset", f.FragOffset},
          {"DataLenPresent", f.DataLenPresent},
          {"Data", base::HexEncode(f.Data)},
          {"DataRealLength", f.DataRealLength}};
}

bool ParseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    out = std::stoll(s, &used, 0);
    return used == s.size();
  } catch (...) {
    return false;
  }
}

bool ReadVersion(const std::vector<std::string>& args, protocol::VersionNumber& v) {
  int64_t n;
  if (!ParseInt(Flag(args, "--version"), n)) return false;
  v = n;
  return true;
}

int FramesParse(const std::vector<std::string>& args) {
  protocol::VersionNumber version;
  if (!ReadVersion(args, version)) return Fail("frames-parse: --version V is required");
  int64_t pn = 0, pnlen = 0;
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
    r.PeekByte(type);
    const FrameKind kind = FrameKindOf(type);
    base::Error err;
    auto take = [&](auto result) {
      if (!result.ok()) {
        err = result.error();
        return;
      }
      emit(ToJson(*result));
    };
    switch (kind) {
      case FrameKind::kPadding:
        emit({{"type", "padding"}, {"Length", r.Len()}});
        return 0;
      case FrameKind::kPathInfo: {
        PathInfoFrame f;
        err = ParsePathInfoFrame(r, version, f);
        if (!err) {
          json j = value::ToJson(f);
          j["type"] = "path_info";
          emit(j);
        }
        break;
      }
      case FrameKind::kAck:
        take(ParseAckFrame(r, version));
        break;
      case FrameKind::kStream:
        take(ParseStreamFrame(r, version));
        break;
      case FrameKind::kStopWaiting:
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
        if (p.frame) {
          json j = ToJson(*p.frame);
          if (p.error) j["error"] = p.error.Text();
          emit(j);
        }
        // The ranges error is the one a receiver steps over.
        if (p.error && !IsClosePathRangesError(p.error)) err = p.error;
        break;
      }
      case FrameKind::kCongestionFeedback:
      case FrameKind::kUnknown: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "frames-parse: unknown frame type 0x%02x", type);
        return Fail(buf);
      }
    }
    if (err) return Fail("frames-parse: " + std::string(FrameKindName(kind)) + ": " + err.Text());
  }
  return 0;
}

bool HexField(const json& j, const char* name, base::Bytes& out) {
  out.clear();
  if (!j.contains(name)) return true;
  return base::HexDecode(j.at(name).get<std::string>(), out);
}

bool ParseAddr(const std::string& s, base::net::UDPAddr& a) {
  auto parsed = base::net::UDPAddr::Parse(s);
  if (!parsed.ok() || parsed->ip.IsZero()) return false;
  a = *parsed;
  return true;
}

// Builds and writes one frame; returns the error text, empty on success.
std::string WriteOne(const json& j, protocol::VersionNumber version,
                     const std::vector<std::string>& args, base::Bytes& out) {
  const std::string type = j.value("type", "");
  base::Error err;
  if (type == "ack" || type == "close_path") {
    if (type == "ack") {
      AckFrame f;
      f.PathID = j.value<uint8_t>("PathID", 0);
      f.LargestAcked = j.value<uint64_t>("LargestAcked", 0);
      f.LowestAcked = j.value<uint64_t>("LowestAcked", 0);
      f.AckRanges = RangesFrom(j);
      base::ManualClock clock;
      f.PacketReceivedTime =
          clock.Now() - base::Duration::Nanoseconds(j.value<int64_t>("DelayTime", 0));
      err = f.WriteAt(out, version, clock.Now());
    } else {
      ClosePathFrame f;
      f.PathID = j.value<uint8_t>("PathID", 0);
      f.LargestAcked = j.value<uint64_t>("LargestAcked", 0);
      f.LowestAcked = j.value<uint64_t>("LowestAcked", 0);
      f.AckRanges = RangesFrom(j);
      err = f.Write(out, version);
    }
  } else if (type == "stop_waiting") {
    StopWaitingFrame f;
    int64_t pn = 0, pnlen = 0;
    ParseInt(Flag(args, "--pn", "0"), pn);
    ParseInt(Flag(args, "--pnlen", "0"), pnlen);
    f.LeastUnacked = j.value<uint64_t>("LeastUnacked", 0);
    f.PacketNumber = j.value<uint64_t>("PacketNumber", static_cast<uint64_t>(pn));
    f.PacketNumberLen = j.value<uint8_t>("PacketNumberLen", static_cast<uint8_t>(pnlen));
    err = f.Write(out, version);
  } else if (type == "stream") {
    StreamFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    f.FinBit = j.value("FinBit", false);
    f.DataLenPresent = j.value("DataLenPresent", false);
    f.Offset = j.value<uint64_t>("Offset", 0);
    if (!HexField(j, "Data", f.Data)) return "Data is not hex";
    err = f.Write(out, version);
  } else if (type == "rst_stream") {
    RstStreamFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    f.ErrorCode = j.value<uint32_t>("ErrorCode", 0);
    f.ByteOffset = j.value<uint64_t>("ByteOffset", 0);
    err = f.Write(out, version);
  } else if (type == "connection_close") {
    ConnectionCloseFrame f;
    f.ErrorCode = j.value<uint32_t>("ErrorCode", 0);
    f.ReasonPhrase = j.value("ReasonPhrase", "");
    err = f.Write(out, version);
  } else if (type == "goaway") {
    GoawayFrame f;
    f.ErrorCode = j.value<uint32_t>("ErrorCode", 0);
    f.LastGoodStream = j.value<uint32_t>("LastGoodStream", 0);
    f.ReasonPhrase = j.value("ReasonPhrase", "");
    err = f.Write(out, version);
  } else if (type == "window_update") {
    WindowUpdateFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    f.ByteOffset = j.value<uint64_t>("ByteOffset", 0);
    err = f.Write(out, version);
  } else if (type == "blocked") {
    BlockedFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    err = f.Write(out, version);
  } else if (type == "ping") {
    PingFrame f;
    f.Code = j.value<uint16_t>("Code", 0);
    f.SeqID = j.value<uint16_t>("SeqID", 0);
    err = f.Write(out, version);
  } else if (type == "add_address") {
    AddAddressFrame f;
    f.IPVersion = j.value<uint8_t>("IPVersion", 0);
    if (!ParseAddr(j.value("Addr", ""), f.Addr)) return "Addr is not ip:port";
    err = f.Write(out, version);
  } else if (type == "paths") {
    PathsFrame f;
    f.MaxNumPaths = j.value<uint8_t>("MaxNumPaths", 0);
    f.NumPaths = j.value<uint8_t>("NumPaths", 0);
    if (j.contains("PathIDs")) f.PathIDs = j.at("PathIDs").get<std::vector<uint8_t>>();
    if (j.contains("RemoteRTTs")) {
      for (int64_t ns : j.at("RemoteRTTs").get<std::vector<int64_t>>()) {
        f.RemoteRTTs.push_back(base::Duration::Nanoseconds(ns));
      }
    }
    err = f.Write(out, version);
  } else if (type == "path_info") {
    PathInfoFrame f;
    json body = j;
    body.erase("type");
    if (base::Error e = value::FromJson(body, f)) return e.Text();
    err = f.Write(out, version);
  } else if (type == "datagram_flow") {
    DatagramFlowFrame f;
    f.FlowID = j.value<uint32_t>("FlowID", 0);
    f.SeqNum = j.value<uint32_t>("SeqNum", 0);
    f.AckPresent = j.value("AckPresent", false);
    f.EnhancementPresent = j.value("EnhancementPresent", false);
    f.Timestamp = j.value<uint32_t>("Timestamp", 0);
    f.FragPresent = j.value("FragPresent", false);
    f.FragOffset = j.value<uint64_t>("FragOffset", 0);
    f.DataLenPresent = j.value("DataLenPresent", false);
    if (!HexField(j, "Data", f.Data)) return "Data is not hex";
    err = f.Write(out, version);
  } else {
    return "unknown frame type \"" + type + "\"";
  }
  return err ? err.Text() : "";
}

int FramesWrite(const std::vector<std::string>& args) {
  protocol::VersionNumber version;
  if (!ReadVersion(args, version)) return Fail("frames-write: --version V is required");
  std::string line;
  // One frame per line, one hex line out per frame.
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    base::Bytes out;
    std::string err;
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

Registration parse_cmd("frames-parse", "--version V [--pn N --pnlen L] < hex", FramesParse);
Registration write_cmd("frames-write", "--version V [--pn N --pnlen L] < json lines", FramesWrite);

}  // namespace
}  // namespace wirecheck
