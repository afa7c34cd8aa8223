// The configuration a dial is given, the records that travel in it, and the copy every
// session reads (PopulateClientConfig fills the defaults and drops what a client never uses).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/net/ip.h"
#include "base/time.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/internal/handshake/source_address_token.h"
#include "quic/internal/handshake/transport_parameters.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

struct PathAttrs {
  uint8_t Priority = 0;
};

// One gateway address with its line (JSON keys "ip", "lineType", "port", "weight").
struct RemoteAddrInfo {
  std::string IP;
  int64_t LineType = 0;
  int64_t Port = 0;
  int64_t Weight = 0;
  bool operator==(const RemoteAddrInfo&) const = default;
};

// One local link with its line (JSON keys "linkType", "linkName", "lineType").
struct LinkLineInfo {
  int64_t LinkType = 0;
  std::string LinkName;
  int64_t LineType = 0;
  bool operator==(const LinkLineInfo&) const = default;
};

// The configured scheduler mode as a number (the policies are named in sch_policy.h).
using SchModeValue = int64_t;

struct Config {
  std::string ClientVersion;
  std::vector<protocol::VersionNumber> Versions;
  bool RequestConnectionIDTruncation = false;
  base::Duration HandshakeTimeout;
  base::Duration IdleTimeout;
  // Server side only.
  std::function<bool(const base::net::UDPAddr&, const std::optional<handshake::Cookie>&)>
      AcceptCookie;
  protocol::ByteCount MaxReceiveStreamFlowControlWindow = 0;
  protocol::ByteCount MaxReceiveConnectionFlowControlWindow = 0;
  bool KeepAlive = false;
  bool CacheHandshake = false;
  bool CreatePaths = false;
  std::map<std::string, PathAttrs> AggregatedIfaces;
  SchModeValue SchMode = 0;
  bool DisableEncryption = false;
  bool CheckLatestRTT = false;
  handshake::CheckPathParams CheckPathConfig;
  std::string CongestionControl;
  bool DisableConnectionFlowControl = false;
  bool DisablePacing = false;
  bool DisableReinject = false;
  bool EnableEnhancedDatagram = false;
  bool EnableSinglePathSmoothing = false;
  float DelayFactor = 0;
  uint32_t JitterDelay = 0;      // ms
  uint32_t PathIdleTimeout = 0;  // s
  bool IgnorePotentiallyFailed = false;
  bool EnableStreamDatagramFlowPathStats = false;
  base::Duration MaxDelayUntilFailed;
  base::Duration MinDelayUntilLost;
  double TimeReorderingFraction = 0;
  handshake::FastSwitchingParams FastSwitchingConfig;
  std::map<std::string, float> RemoteAddrsWeight;
  bool EnableMultipathHandshake = false;
  bool EnableDatagramRetransmit = false;
  bool EnableRecreatePathPconn = false;
  std::string ExtendedConfig;
  bool EnableFullmeshPath = false;
  std::vector<RemoteAddrInfo> RemoteAddrList;
  std::vector<LinkLineInfo> LinkLineInfoList;
  // Datagram flows the peer may hold open at once; each costs queues and reassembly state.
  size_t MaxPeerFlows = 0;
};

inline constexpr base::Duration kDefaultHandshakeTimeout = base::Duration::Seconds(10);
inline constexpr base::Duration kDefaultIdleTimeout = base::Duration::Seconds(30);
inline constexpr protocol::ByteCount kDefaultMaxReceiveStreamFlowControlWindow = 0x1000000;
inline constexpr protocol::ByteCount kDefaultMaxReceiveConnectionFlowControlWindow = 0x1800000;
inline constexpr size_t kDefaultMaxPeerFlows = 256;

// The session's copy: defaults in place of zero values; AcceptCookie and
// EnableRecreatePathPconn always zero. None counts as an all-zero record.
Config PopulateClientConfig(const Config* config);

// The scheduler run mode a client offers for its policy and latest-RTT checks.
handshake::SchRunningMode SchRunModeFor(SchModeValue mode, bool checkLatestRTT);

// The handshake options of a client, from its populated configuration.
handshake::TransportParameters ClientTransportParameters(const Config& c);

// A fixed instant in the past that is not the zero time: a pacing deadline of "send now"
// makes the session timer fire at once.
inline constexpr base::Time kSendImmediatelyDeadline =
    base::Time::FromNanos(std::numeric_limits<int64_t>::min() + 42'000'000);

}  // namespace quic
