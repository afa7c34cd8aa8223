// Frames and their JSON objects (the records' field names; durations in integer nanoseconds,
// byte strings hex, addresses "ip:port"), shared by the frame and packet commands.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "quic/internal/wire/frame.h"

namespace wirecheck {

using json = nlohmann::ordered_json;
using FramePtr = std::shared_ptr<quic::wire::Frame>;

std::string Dump(const json& j);
// A whole-string integer in C's bases (0x.., 0..).
bool ParseInt(const std::string& s, int64_t& out);

// A frame from its object. STOP_WAITING takes `pn` and `pnlen` where the object names none;
// ACK frames come with a clock that stands still, so they write the DelayTime given.
base::Result<FramePtr> FrameFromJson(const json& j, int64_t pn, int64_t pnlen);
// The object of a parsed frame (PADDING has none: an object with only its type).
json FrameToJson(const quic::wire::Frame& f);

}  // namespace wirecheck
