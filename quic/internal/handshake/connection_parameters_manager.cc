/*
 * Holds one connection's negotiated settings: they start from the local options, are changed by
 * the peer's tags, and are read by tasks running at the same time. SetFromMap is the path in,
 * decoding raw tag bytes with the small readers at the top and storing them under an exclusive
 * lock. The getters are the path out, mostly through Read, which copies one field under a shared
 * lock. Several fields keep zero as "not set", and the getter supplies the default at read time,
 * so a peer sending zero gets the default too. GetHelloMap produces the numeric tags this side
 * announces.
 */
#include "quic/internal/handshake/connection_parameters_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {

namespace {

using base::Duration;
using protocol::ByteCount;

base::Error Malformed() {
  return qerr::Error(qerr::InvalidCryptoMessageParameter, "malformed Tag value");
}

// Little-endian, as the hello writes it: bytes 00 80 00 00 give 32768. Bytes after the fourth are
// ignored, and a short value leaves out untouched.
bool ReadU32(const base::Bytes& v, uint32_t& out) {
  if (v.size() < 4) return false;
  // The top byte is widened to unsigned first, because shifting an int left by 24 could run into
  // its sign bit.
  out = v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
  return true;
}

bool ReadU64(const base::Bytes& v, uint64_t& out) {
  if (v.size() < 8) return false;
  out = 0;
  // Starts at the most significant byte, index 7, so each round shifts the earlier bytes up by
  // eight to make room.
  for (int i = 7; i >= 0; --i) out = out << 8 | v[i];
  return true;
}

// The view borrows the tag's bytes, so it must not outlive the map; values that are kept are
// copied into a std::string.
std::string_view Text(const base::Bytes& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// A peer's number text; non-finite values are refused like unparsable ones, since a peer's
// "+Inf" would pass every "greater than zero" check downstream.
template <typename F>
bool ParseFinite(const base::Bytes& v, F& out) {
  std::string_view s = Text(v);
  // std::from_chars does not accept a leading plus sign, so one is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  F f{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), f);
  // The whole text must be consumed, so "0.125x" is refused, as are empty text and numbers out of
  // range. The result is assigned only after these checks, which lets callers pass a live field
  // and keep its old value on failure.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(f)) return false;
  out = f;
  return true;
}

// Fields that can change are guarded by mu_; the two const members are fixed at construction and
// may be read without it.
class Manager final : public ConnectionParametersManager {
 public:
  // The path check settings are completed with defaults here, while the delay factor, idle timeout
  // and fast switching values are stored as given and get theirs in the getters. A stream limit of
  // 0 becomes 65535.
  explicit Manager(const ConnectionParametersOptions& o)
      : perspective_(o.perspective),
        checkPathConfig_(PopulateCheckPathConfig(o.CheckPathConfig)),
        disableConnectionFlowControl_(o.DisableConnectionFlowControl),
        enableEnhancedDatagram_(o.EnableEnhancedDatagram),
        enableSinglePathSmoothing_(o.EnableSinglePathSmoothing),
        delayFactor_(o.DelayFactor),
        jitterDelay_(o.JitterDelay),
        pathIdleTimeout_(o.PathIdleTimeout),
        ignorePotentiallyFailed_(o.IgnorePotentiallyFailed),
        enableDatagramRetransmit_(o.EnableDatagramRetransmit),
        fastSwitchingConfig_(o.FastSwitchingConfig),
        idleConnectionStateLifetime_(o.IdleTimeout),
        maxReceiveStreamFlowControlWindow_(o.MaxReceiveStreamFlowControlWindow),
        maxReceiveConnectionFlowControlWindow_(o.MaxReceiveConnectionFlowControlWindow),
        announcedIncomingStreams_(o.MaxIncomingDynamicStreams > 0 ? o.MaxIncomingDynamicStreams
                                                                  : 65535) {}

  bool AutoSwitch() const override {
    return !Read(&Manager::fastSwitchingConfig_).DisableAutoSwitch;
  }
  bool DisableConnectionFlowControl() const override {
    return Read(&Manager::disableConnectionFlowControl_);
  }
  bool DisablePacing() const override { return Read(&Manager::disablePacing_); }
  bool DisableReinject() const override { return Read(&Manager::disableReinject_); }
  bool EnableDatagramRetransmit() const override {
    return Read(&Manager::enableDatagramRetransmit_);
  }
  bool EnableEnhancedDatagram() const override { return Read(&Manager::enableEnhancedDatagram_); }
  bool EnableSinglePathSmoothing() const override {
    return Read(&Manager::enableSinglePathSmoothing_);
  }
  CheckPathParams GetCheckPathConfiguration() const override {
    return Read(&Manager::checkPathConfig_);
  }
  std::string GetClientVersion() const override { return Read(&Manager::clientVersion_); }
  std::string GetCongestionRunMode() const override { return Read(&Manager::congRunMode_); }
  // Zero and negative values, whether from the options or from a peer's DAF, read back as 0.125,
  // so callers can count on a positive factor.
  float GetDelayFactor() const override {
    float f = Read(&Manager::delayFactor_);
    return f > 0 ? f : 0.125f;
  }

  base::Result<TagMap> GetHelloMap() const override {
    // Locks once for the whole map instead of calling the getters, so the five values belong to
    // the same moment.
    std::shared_lock l(mu_);
    TagMap m;
    // Whole seconds go on the wire and any fraction is dropped: 30.9 seconds is announced as 30.
    m[MakeTag("ICSL")] = U32(static_cast<uint32_t>(idleConnectionStateLifetime_ / base::kSecond));
    m[MakeTag("MSPC")] = U32(maxStreamsPerConnection_);
    // Announces this side's own limit, not the one received in the peer's MIDS, which bounds the
    // streams opened from here.
    m[MakeTag("MIDS")] = U32(announcedIncomingStreams_);
    m[MakeTag("CFCW")] = U32(static_cast<uint32_t>(receiveConnectionFlowControlWindow_));
    m[MakeTag("SFCW")] = U32(static_cast<uint32_t>(receiveStreamFlowControlWindow_));
    return m;
  }

  Duration GetIdleConnectionStateLifetime() const override {
    return Read(&Manager::idleConnectionStateLifetime_);
  }
  uint32_t GetJitterDelay() const override { return Read(&Manager::jitterDelay_); }
  Duration GetMaxDelayUntilFailed() const override {
    Duration d = Read(&Manager::maxDelayUntilFailed_);
    return d > Duration() ? d : Duration::Milliseconds(460);
  }
  // What this side announced (MIDS): a peer that opens more has broken the agreement.
  uint32_t GetMaxIncomingStreams() const override { return announcedIncomingStreams_; }
  // The field is named from the peer's point of view: what it accepts as incoming, sent in its
  // MIDS, is what this side may open.
  uint32_t GetMaxOutgoingStreams() const override {
    return Read(&Manager::maxIncomingDynamicStreamsPerConnection_);
  }
  ByteCount GetMaxReceiveConnectionFlowControlWindow() const override {
    return Read(&Manager::maxReceiveConnectionFlowControlWindow_);
  }
  ByteCount GetMaxReceiveStreamFlowControlWindow() const override {
    return Read(&Manager::maxReceiveStreamFlowControlWindow_);
  }
  // Unset or zero gives 150 ms, well below the 460 ms default of GetMaxDelayUntilFailed.
  Duration GetMinDelayUntilLost() const override {
    Duration d = Read(&Manager::minDelayUntilLost_);
    return d > Duration() ? d : Duration::Milliseconds(150);
  }
  Duration GetMinSwitchPathRTT() const override {
    Duration d = Read(&Manager::fastSwitchingConfig_).MinSwitchRTT;
    return d > Duration() ? d : Duration::Milliseconds(20);
  }
  // Never returns 0; the smallest timeout a caller sees is 1.
  uint32_t GetPathIdleTimeout() const override {
    uint32_t t = Read(&Manager::pathIdleTimeout_);
    return t == 0 ? 1 : t;
  }
  ByteCount GetReceiveConnectionFlowControlWindow() const override {
    return Read(&Manager::receiveConnectionFlowControlWindow_);
  }
  ByteCount GetReceiveStreamFlowControlWindow() const override {
    return Read(&Manager::receiveStreamFlowControlWindow_);
  }
  SchRunningMode GetSchedulerRunMode() const override { return Read(&Manager::schRunMode_); }
  // Stays at 16384 bytes until the peer's CFCW replaces it; the stream window does the same with
  // SFCW.
  ByteCount GetSendConnectionFlowControlWindow() const override {
    return Read(&Manager::sendConnectionFlowControlWindow_);
  }
  ByteCount GetSendStreamFlowControlWindow() const override {
    return Read(&Manager::sendStreamFlowControlWindow_);
  }
  double GetSwitchPathTolerance() const override {
    double t = Read(&Manager::fastSwitchingConfig_).SwitchTolerance;
    return t > 0 ? t : 1.125;
  }
  double GetTimeReorderingFraction() const override {
    double f = Read(&Manager::timeReorderingFraction_);
    return f > 0 ? f : 1.25;
  }
  bool IgnorePotentiallyFailed() const override { return Read(&Manager::ignorePotentiallyFailed_); }
  // A client answers false without looking at the field, matching SetFromMap, which reads TCID
  // only on the server side.
  bool TruncateConnectionID() const override {
    if (perspective_ == protocol::PerspectiveClient) return false;
    return Read(&Manager::truncateConnectionID_);
  }

  base::Error SetFromMap(const TagMap& tags) override {
    // Held until return, so no reader sees a map that is still being adopted. Nothing called below
    // may use Read or a getter that locks, since the mutex is not recursive.
    std::unique_lock l(mu_);
    // The array reference accepts only four-letter literals plus their terminator, so a name of
    // another length does not compile here; find3 does the same for three letters.
    auto find = [&tags](const char(&name)[5]) -> const base::Bytes* {
      auto it = tags.find(MakeTag(name));
      return it == tags.end() ? nullptr : &it->second;
    };
    auto find3 = [&tags](const char(&name)[4]) -> const base::Bytes* {
      auto it = tags.find(MakeTag(name));
      return it == tags.end() ? nullptr : &it->second;
    };
    uint32_t u = 0;
    if (perspective_ == protocol::PerspectiveServer) {
      if (const auto* v = find("TCID")) {
        if (!ReadU32(*v, u)) return Malformed();
        // Zero asks for truncation, and any other number turns it off again.
        truncateConnectionID_ = u == 0;
      }
    }
    if (const auto* v = find("MSPC")) {
      if (!ReadU32(*v, u)) return Malformed();
      // Capped instead of refused: a peer sending 100000 gets 65535.
      maxStreamsPerConnection_ = std::min<uint32_t>(u, 65535);
    }
    if (const auto* v = find("MIDS")) {
      if (!ReadU32(*v, u)) return Malformed();
      maxIncomingDynamicStreamsPerConnection_ = std::min<uint32_t>(u, 65535);
    }
    if (const auto* v = find("ICSL")) {
      if (!ReadU32(*v, u)) return Malformed();
      // The peer can shorten the idle lifetime but not extend it: with 30 seconds here, an offer
      // of 60 leaves 30 and an offer of 10 gives 10.
      idleConnectionStateLifetime_ = std::min(idleConnectionStateLifetime_, Duration::Seconds(u));
    }
    // Both windows are looked up and decoded before the negotiated flag is set. Setting it right
    // after SFCW would make a CFCW in the same map look like a renegotiation.
    const auto* sfcw = find("SFCW");
    const auto* cfcw = find("CFCW");
    if (sfcw) {
      if (flowControlNegotiated_) return Renegotiation();
      if (!ReadU32(*sfcw, u)) return Malformed();
      sendStreamFlowControlWindow_ = u;
    }
    if (cfcw) {
      if (flowControlNegotiated_) return Renegotiation();
      if (!ReadU32(*cfcw, u)) return Malformed();
      sendConnectionFlowControlWindow_ = u;
    }
    // One window is enough to close the negotiation: after a map with only SFCW, a later map with
    // either tag is an error.
    if (sfcw || cfcw) flowControlNegotiated_ = true;

    // A switch can only be turned on. A missing tag or any other text leaves the field alone
    // without an error, so a peer cannot clear an option enabled locally.
    auto sw = [](const base::Bytes* v, std::string_view text, bool& field) {
      if (v && Text(*v) == text) field = true;
    };
    sw(find("NCFC"), "DisableConnectionFlowControl", disableConnectionFlowControl_);
    if (const auto* v = find("MODE")) {
      auto m = SchRunningModeFromWire(Text(*v));
      // An unknown mode ends the adoption, and tags handled further down are not read.
      if (!m) return qerr::Error(qerr::InvalidCryptoMessageParameter, "invalid mode");
      schRunMode_ = *m;
    }
    if (const auto* v = find("CONG")) congRunMode_ = std::string(Text(*v));
    // Undecodable path check settings are logged and the loop through the tags goes on, whereas a
    // bad FSWC below also fails the call.
    if (const auto* v = find("CPTH")) {
      base::Error e = UnmarshalCheckPathParams(Text(*v), checkPathConfig_);
      if (e) Log(*v, e);
    }
    sw(find("PCNG"), "DisablePacing", disablePacing_);
    sw(find("RJET"), "DisableReinject", disableReinject_);
    sw(find3("EDG"), "EnableEnhancedDatagram", enableEnhancedDatagram_);
    sw(find3("SPS"), "EnableSinglePathSmoothing", enableSinglePathSmoothing_);
    sw(find3("IPF"), "IgnorePotentiallyFailed", ignorePotentiallyFailed_);
    sw(find3("EDR"), "EnableDatagramRetransmit", enableDatagramRetransmit_);
    if (const auto* v = find3("DAF")) {
      // Parsed straight into the field, which is safe for the old value because ParseFinite writes
      // only on success. Zero and negatives are accepted and replaced on reading.
      if (!ParseFinite(*v, delayFactor_)) return Malformed();
    }
    // The integer tags from here on take eight bytes on the wire, even where the field has 32
    // bits, so a four-byte value counts as malformed.
    uint64_t u64 = 0;
    if (const auto* v = find3("JTD")) {
      if (!ReadU64(*v, u64)) return Malformed();
      jitterDelay_ = static_cast<uint32_t>(u64);
    }
    if (const auto* v = find3("PIT")) {
      if (!ReadU64(*v, u64)) return Malformed();
      pathIdleTimeout_ = static_cast<uint32_t>(u64);
    }
    if (const auto* v = find("MDLF")) {
      if (!ReadU64(*v, u64)) return Malformed();
      // Sent in nanoseconds: 460000000 stands for 460 ms. Zero is stored and reads back as the
      // default.
      maxDelayUntilFailed_ = Duration::Nanoseconds(static_cast<int64_t>(u64));
    }
    if (const auto* v = find("MDLY")) {
      if (!ReadU64(*v, u64)) return Malformed();
      minDelayUntilLost_ = Duration::Nanoseconds(static_cast<int64_t>(u64));
    }
    if (const auto* v = find("FRCT")) {
      if (!ParseFinite(*v, timeReorderingFraction_)) return Malformed();
    }
    if (const auto* v = find("FSWC")) {
      base::Error e = UnmarshalFastSwitchingParams(Text(*v), fastSwitchingConfig_);
      if (e) {
        Log(*v, e);
        return Malformed();
      }
    }
    // Handled last, so the client's version text stays unset when an earlier tag fails.
    if (const auto* v = find3("SDK")) clientVersion_ = std::string(Text(*v));
    return {};
  }

 private:
  // Returns a copy, so strings and parameter structs stay valid after the lock is released. Two
  // calls may straddle an update, so values that must agree need a single lock, as in GetHelloMap.
  template <typename T>
  T Read(T Manager::*field) const {
    std::shared_lock l(mu_);
    return this->*field;
  }
  // The inverse of ReadU32: 0xC000 becomes 00 C0 00 00.
  static base::Bytes U32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  }
  static base::Error Renegotiation() {
    return qerr::Error(qerr::InvalidCryptoMessageParameter,
                       "renegotiation of flow control parameters not supported");
  }
  static void Log(const base::Bytes& v, const base::Error& e) {
    LOG_ERROR("unmarshal value %v err: %v", v, e);
  }

  // Mutable because the const getters must lock it.
  mutable std::shared_mutex mu_;
  std::string clientVersion_;
  const protocol::Perspective perspective_;
  // Set once by the first map carrying a flow control window and not cleared afterwards.
  bool flowControlNegotiated_ = false;
  SchRunningMode schRunMode_ = 0;
  std::string congRunMode_;
  CheckPathParams checkPathConfig_;
  bool disableConnectionFlowControl_;
  bool disablePacing_ = false;
  bool disableReinject_ = false;
  bool enableEnhancedDatagram_;
  bool enableSinglePathSmoothing_;
  float delayFactor_;
  uint32_t jitterDelay_;
  uint32_t pathIdleTimeout_;
  bool ignorePotentiallyFailed_;
  bool enableDatagramRetransmit_;
  bool truncateConnectionID_ = false;
  uint32_t maxStreamsPerConnection_ = 65535;
  uint32_t maxIncomingDynamicStreamsPerConnection_ = 65535;
  // Zero marks this fraction and the two delays below as not negotiated; their getters then answer
  // 1.25, 150 ms and 460 ms.
  double timeReorderingFraction_ = 0;
  Duration minDelayUntilLost_;
  Duration maxDelayUntilFailed_;
  FastSwitchingParams fastSwitchingConfig_;
  Duration idleConnectionStateLifetime_;
  ByteCount sendStreamFlowControlWindow_ = 0x4000;
  ByteCount sendConnectionFlowControlWindow_ = 0x4000;
  // The receive windows start from these constants, not from the options, which supply only the
  // maximums below.
  ByteCount receiveStreamFlowControlWindow_ = 0x8000;
  ByteCount receiveConnectionFlowControlWindow_ = 0xC000;
  ByteCount maxReceiveStreamFlowControlWindow_;
  ByteCount maxReceiveConnectionFlowControlWindow_;
  const uint32_t announcedIncomingStreams_;
};

}  // namespace

// The caller owns the result and sees only the interface, since the class itself is local to this
// source.
std::unique_ptr<ConnectionParametersManager> NewConnectionParamatersManager(
    const ConnectionParametersOptions& o) {
  return std::make_unique<Manager>(o);
}

}  // namespace quic::handshake
