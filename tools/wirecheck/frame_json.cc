/*
 * Converts QUIC frame objects to JSON and back, with a "type" key naming the kind of frame.
 * FrameFromJson selects a frame class by that key, fills it from the other keys with defaults for
 * absent ones, and returns it through Made as a shared pointer. FrameToJson goes the other way,
 * switching on the frame's Kind to reach the matching ToJson overload. Payload bytes travel as hex
 * and durations as nanoseconds. Bad hex, addresses and type names come back as errors, but a JSON
 * value of the wrong type throws from the JSON library and is not caught here.
 */
#include "tools/wirecheck/frame_json.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/goaway_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/value_json.h"
#include "quic/internal/wire/window_update_frame.h"

namespace wirecheck {

using namespace quic;        // NOLINT
using namespace quic::wire;  // NOLINT

// Writes compact output on one line and leaves non-ASCII text unescaped. The replace handler
// matters for strings such as ReasonPhrase: bytes that are not valid UTF-8 become the replacement
// character, where the default handler would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Accepts decimal, 0x hex and leading-zero octal, with a sign. "12x" returns false because only
// two of its three characters are used, although `out` has been set to 12 by then; overflow and
// text without digits throw and are caught.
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

namespace {

json Ranges(const std::vector<AckRange>& ranges) {
  // Created explicitly as an array so that an empty list dumps as [] and not as null.
  json a = json::array();
  for (const auto& r : ranges) a.push_back({{"First", r.First}, {"Last", r.Last}});
  return a;
}

std::vector<AckRange> RangesFrom(const json& j) {
  std::vector<AckRange> out;
  // A missing key means no ranges. The ranges that are present keep their order and are not
  // sorted, merged or checked against LargestAcked and LowestAcked, so unusual frames can be built
  // on purpose.
  if (!j.contains("AckRanges")) return out;
  for (const auto& r : j.at("AckRanges")) {
    out.push_back({r.value<uint64_t>("First", 0), r.value<uint64_t>("Last", 0)});
  }
  return out;
}

// The delay comes from the DelayTime field, which FrameFromJson does not fill; it sets a clock and
// a receive time instead. An ack built from JSON and turned straight back therefore does not carry
// its delay over.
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
// Data is hex because a JSON string cannot hold arbitrary bytes; the three bytes 1, 2, 3 become
// "010203".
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
// NumPaths is printed from its own field and not counted from PathIDs, so a mismatch between them
// stays visible.
json ToJson(const PathsFrame& f) {
  json rtts = json::array();
  for (auto d : f.RemoteRTTs) rtts.push_back(d.Nanos());
  return {{"type", "paths"},
          {"MaxNumPaths", f.MaxNumPaths},
          {"NumPaths", f.NumPaths},
          {"PathIDs", f.PathIDs},
          {"RemoteRTTs", rtts}};
}
// Timestamp and FragOffset are printed whatever the matching flags say. DataRealLength is output
// only: FrameFromJson does not read it back.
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

// Moves the concrete frame into shared ownership and converts it to the common pointer type.
// Callers pass it with std::move so that payloads and lists are not copied.
template <typename T>
base::Result<FramePtr> Made(T f) {
  return FramePtr(std::make_shared<T>(std::move(f)));
}

// An absent key counts as success with empty bytes; false means that the text was present but is
// not hex. Clearing first ensures that nothing from an earlier use of `out` survives.
bool HexField(const json& j, const char* name, base::Bytes& out) {
  out.clear();
  if (!j.contains(name)) return true;
  return base::HexDecode(j.at(name).get<std::string>(), out);
}

// `a` is assigned only after every check has passed, so a failure leaves it as it was. An address
// that parses but whose IP reports IsZero is refused as well.
bool ParseAddr(const std::string& s, base::net::UDPAddr& a) {
  auto parsed = base::net::UDPAddr::Parse(s);
  if (!parsed.ok() || parsed->ip.IsZero()) return false;
  a = *parsed;
  return true;
}

}  // namespace

// `pn` and `pnlen` serve only as fallbacks for stop_waiting. Numbers are converted to the field's
// width without a range check, so a PathID of 300 is stored as 44.
base::Result<FramePtr> FrameFromJson(const json& j, int64_t pn, int64_t pnlen) {
  // A missing "type" reads as an empty string, matches no branch and ends in the unknown-type
  // error at the bottom.
  const std::string type = j.value("type", "");
  if (type == "ack" || type == "close_path") {
    if (type == "ack") {
      AckFrame f;
      f.PathID = j.value<uint8_t>("PathID", 0);
      f.LargestAcked = j.value<uint64_t>("LargestAcked", 0);
      f.LowestAcked = j.value<uint64_t>("LowestAcked", 0);
      f.AckRanges = RangesFrom(j);
      // A clock that stands still, so the written delay is the one given.
      static const base::ManualClock clock;
      // The frame stores the clock's address and outlives this call, which is why the clock is
      // static and not a plain local.
      f.clock = &clock;
      // The delay is expressed as a receive time in the past: for a DelayTime of 25000 this lies
      // 25000 ns before Now(), so subtracting it from the still clock gives 25000 again.
      f.PacketReceivedTime =
          clock.Now() - base::Duration::Nanoseconds(j.value<int64_t>("DelayTime", 0));
      return Made(std::move(f));
    } else {
      ClosePathFrame f;
      f.PathID = j.value<uint8_t>("PathID", 0);
      f.LargestAcked = j.value<uint64_t>("LargestAcked", 0);
      f.LowestAcked = j.value<uint64_t>("LowestAcked", 0);
      f.AckRanges = RangesFrom(j);
      return Made(std::move(f));
    }
  }
  if (type == "stop_waiting") {
    StopWaitingFrame f;
    f.LeastUnacked = j.value<uint64_t>("LeastUnacked", 0);
    // Keys in the JSON win over the arguments. With pn 10 and no PacketNumber key the frame gets
    // 10; with the key set to 7 it gets 7.
    f.PacketNumber = j.value<uint64_t>("PacketNumber", static_cast<uint64_t>(pn));
    f.PacketNumberLen = j.value<uint8_t>("PacketNumberLen", static_cast<uint8_t>(pnlen));
    return Made(std::move(f));
  }
  if (type == "stream") {
    StreamFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    f.FinBit = j.value("FinBit", false);
    f.DataLenPresent = j.value("DataLenPresent", false);
    f.Offset = j.value<uint64_t>("Offset", 0);
    if (!HexField(j, "Data", f.Data)) return base::Error::New("Data is not hex");
    return Made(std::move(f));
  }
  if (type == "rst_stream") {
    RstStreamFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    f.ErrorCode = j.value<uint32_t>("ErrorCode", 0);
    f.ByteOffset = j.value<uint64_t>("ByteOffset", 0);
    return Made(std::move(f));
  }
  if (type == "connection_close") {
    ConnectionCloseFrame f;
    f.ErrorCode = j.value<uint32_t>("ErrorCode", 0);
    f.ReasonPhrase = j.value("ReasonPhrase", "");
    return Made(std::move(f));
  }
  if (type == "goaway") {
    GoawayFrame f;
    f.ErrorCode = j.value<uint32_t>("ErrorCode", 0);
    f.LastGoodStream = j.value<uint32_t>("LastGoodStream", 0);
    f.ReasonPhrase = j.value("ReasonPhrase", "");
    return Made(std::move(f));
  }
  if (type == "window_update") {
    WindowUpdateFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    f.ByteOffset = j.value<uint64_t>("ByteOffset", 0);
    return Made(std::move(f));
  }
  if (type == "blocked") {
    BlockedFrame f;
    f.StreamID = j.value<uint32_t>("StreamID", 0);
    return Made(std::move(f));
  }
  if (type == "ping") {
    PingFrame f;
    f.Code = j.value<uint16_t>("Code", 0);
    f.SeqID = j.value<uint16_t>("SeqID", 0);
    return Made(std::move(f));
  }
  if (type == "add_address") {
    AddAddressFrame f;
    f.IPVersion = j.value<uint8_t>("IPVersion", 0);
    if (!ParseAddr(j.value("Addr", ""), f.Addr)) return base::Error::New("Addr is not ip:port");
    return Made(std::move(f));
  }
  if (type == "paths") {
    PathsFrame f;
    f.MaxNumPaths = j.value<uint8_t>("MaxNumPaths", 0);
    // Taken as given and not derived from the PathIDs or RemoteRTTs below, so the counts can be
    // made to disagree.
    f.NumPaths = j.value<uint8_t>("NumPaths", 0);
    if (j.contains("PathIDs")) f.PathIDs = j.at("PathIDs").get<std::vector<uint8_t>>();
    if (j.contains("RemoteRTTs")) {
      for (int64_t ns : j.at("RemoteRTTs").get<std::vector<int64_t>>()) {
        f.RemoteRTTs.push_back(base::Duration::Nanoseconds(ns));
      }
    }
    return Made(std::move(f));
  }
  if (type == "path_info") {
    PathInfoFrame f;
    // The input is const, so a copy is edited. "type" is the tag of this JSON form and not part of
    // the record, so it is removed before the value layer maps the remaining keys onto the frame.
    json body = j;
    body.erase("type");
    if (base::Error e = value::FromJson(body, f)) return e;
    return Made(std::move(f));
  }
  if (type == "datagram_flow") {
    DatagramFlowFrame f;
    f.FlowID = j.value<uint32_t>("FlowID", 0);
    f.SeqNum = j.value<uint32_t>("SeqNum", 0);
    f.AckPresent = j.value("AckPresent", false);
    f.EnhancementPresent = j.value("EnhancementPresent", false);
    f.Timestamp = j.value<uint32_t>("Timestamp", 0);
    f.FragPresent = j.value("FragPresent", false);
    f.FragOffset = j.value<uint64_t>("FragOffset", 0);
    f.DataLenPresent = j.value("DataLenPresent", false);
    if (!HexField(j, "Data", f.Data)) return base::Error::New("Data is not hex");
    return Made(std::move(f));
  } else {
  }
  return base::Error::New("unknown frame type \"" + type + "\"");
}

// The casts are unchecked, so each case depends on Kind() naming the object's real class. A new
// frame kind needs a ToJson overload and a case here, plus a branch in FrameFromJson to be
// readable.
json FrameToJson(const Frame& f) {
  switch (f.Kind()) {
    case FrameKind::kAck:
      return ToJson(static_cast<const AckFrame&>(f));
    case FrameKind::kStopWaiting:
      return ToJson(static_cast<const StopWaitingFrame&>(f));
    case FrameKind::kStream:
      return ToJson(static_cast<const StreamFrame&>(f));
    case FrameKind::kRstStream:
      return ToJson(static_cast<const RstStreamFrame&>(f));
    case FrameKind::kConnectionClose:
      return ToJson(static_cast<const ConnectionCloseFrame&>(f));
    case FrameKind::kGoaway:
      return ToJson(static_cast<const GoawayFrame&>(f));
    case FrameKind::kWindowUpdate:
      return ToJson(static_cast<const WindowUpdateFrame&>(f));
    case FrameKind::kBlocked:
      return ToJson(static_cast<const BlockedFrame&>(f));
    case FrameKind::kPing:
      return ToJson(static_cast<const PingFrame&>(f));
    case FrameKind::kAddAddress:
      return ToJson(static_cast<const AddAddressFrame&>(f));
    case FrameKind::kClosePath:
      return ToJson(static_cast<const ClosePathFrame&>(f));
    case FrameKind::kPaths:
      return ToJson(static_cast<const PathsFrame&>(f));
    case FrameKind::kDatagramFlow:
      return ToJson(static_cast<const DatagramFlowFrame&>(f));
    case FrameKind::kPathInfo: {
      json j = value::ToJson(static_cast<const PathInfoFrame&>(f));
      // Puts back the tag that FrameFromJson strips, so the output can be fed in again.
      j["type"] = "path_info";
      return j;
    }
    // A kind without a case of its own still yields an object with its name, but none of its
    // fields.
    default:
      return {{"type", FrameKindName(f.Kind())}};
  }
}

}  // namespace wirecheck
