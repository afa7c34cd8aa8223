/*
 * Turns the handshake options into tag values in the caller's map. Text goes in as raw bytes
 * without a terminator, integers as eight little-endian bytes and durations as nanoseconds in that
 * same form. Most options leave no tag when unset, while the check-path tag is always written,
 * empty if its JSON fails. An entry already present under a written tag is replaced.
 */
#include "quic/internal/handshake/transport_parameters.h"

#include <charconv>
#include <cstdio>

#include "base/log.h"

namespace quic::handshake {

namespace {

base::Bytes TextBytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Eight bytes whatever the size of the value: 0x0102 becomes 02 01 and six zeros.
base::Bytes Uint64LE(uint64_t v) {
  base::Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

}  // namespace

// Fixed format without a precision yields the fewest digits that read back to the same float,
// never an exponent: 0.25 gives "0.25".
std::string ShortestFloat32(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Without an exponent a double can need over 300 characters, so the buffer must be far larger than
// the one for floats.
std::string ShortestFloat64(double f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

base::Error AddOptionTags(const TransportParameters& p, TagMap& tags) {
  if (SchRunningModeOnWire(p.SchRunMode)) {
    tags[MakeTag("MODE")] = TextBytes(SchRunningModeString(p.SchRunMode));
  }
  if (!p.CongRunMode.empty()) tags[MakeTag("CONG")] = TextBytes(p.CongRunMode);
  {
    auto j = MarshalCheckPathParams(p.CheckPathConfig);
    if (j.ok()) {
      tags[MakeTag("CPTH")] = TextBytes(*j);
    } else {
      LOG_ERROR("marshal CheckPathConfig %+v err: %v", p.CheckPathConfig, j.error());
      tags[MakeTag("CPTH")] = {};
    }
  }
  auto flag = [&tags](bool on, Tag tag, std::string_view text) {
    if (on) tags[tag] = TextBytes(text);
  };
  flag(p.DisableConnectionFlowControl, MakeTag("NCFC"), "DisableConnectionFlowControl");
  flag(p.DisablePacing, MakeTag("PCNG"), "DisablePacing");
  flag(p.DisableReinject, MakeTag("RJET"), "DisableReinject");
  flag(p.EnableEnhancedDatagram, MakeTag("EDG"), "EnableEnhancedDatagram");
  flag(p.EnableSinglePathSmoothing, MakeTag("SPS"), "EnableSinglePathSmoothing");
  flag(p.IgnorePotentiallyFailed, MakeTag("IPF"), "IgnorePotentiallyFailed");
  flag(p.EnableDatagramRetransmit, MakeTag("EDR"), "EnableDatagramRetransmit");
  // Zero, negative numbers and NaN all fail this comparison and send no tag.
  if (p.DelayFactor > 0) tags[MakeTag("DAF")] = TextBytes(ShortestFloat32(p.DelayFactor));
  if (p.JitterDelay != 0) tags[MakeTag("JTD")] = Uint64LE(p.JitterDelay);
  if (p.PathIdleTimeout != 0) tags[MakeTag("PIT")] = Uint64LE(p.PathIdleTimeout);
  // Negative durations are left out too, so the cast to unsigned cannot wrap. One millisecond is
  // sent as 1000000, bytes 40 42 0f and five zeros.
  if (p.MaxDelayUntilFailed > base::Duration()) {
    tags[MakeTag("MDLF")] = Uint64LE(static_cast<uint64_t>(p.MaxDelayUntilFailed.Nanos()));
  }
  if (p.MinDelayUntilLost > base::Duration()) {
    tags[MakeTag("MDLY")] = Uint64LE(static_cast<uint64_t>(p.MinDelayUntilLost.Nanos()));
  }
  if (p.TimeReorderingFraction > 0) {
    tags[MakeTag("FRCT")] = TextBytes(ShortestFloat64(p.TimeReorderingFraction));
  }
  {
    auto j = MarshalFastSwitchingParams(p.FastSwitchingConfig);
    if (!j.ok()) {
      LOG_ERROR("marshal FastSwitchingConfig %+v err: %v", p.FastSwitchingConfig, j.error());
      // Returning here skips the SDK tag but leaves the tags added so far in the caller's map.
      return j.error();
    }
    tags[MakeTag("FSWC")] = TextBytes(*j);
  }
  if (!p.ClientVersion.empty()) tags[MakeTag("SDK")] = TextBytes(p.ClientVersion);
  return {};
}

}  // namespace quic::handshake
