/*
 * Prepares what a client session works from: PopulateClientConfig copies the caller's record and
 * fills it, and ClientTransportParameters turns such a copy into the handshake options, asking
 * SchRunModeFor for the scheduler mode. The functions keep no state between calls, so the one
 * order that matters is filling before converting.
 */
#include "quic/config.h"

namespace quic {

Config PopulateClientConfig(const Config* config) {
  Config c = config ? *config : Config{};
  if (c.Versions.empty()) c.Versions = protocol::VersionTable;
  // Just an exact zero counts as unset, here and below, so a caller cannot ask for a zero timeout,
  // window or flow limit, and a negative duration is kept as given.
  if (c.HandshakeTimeout.Nanos() == 0) c.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (c.IdleTimeout.Nanos() == 0) c.IdleTimeout = kDefaultIdleTimeout;
  if (c.MaxReceiveStreamFlowControlWindow == 0) {
    c.MaxReceiveStreamFlowControlWindow = kDefaultMaxReceiveStreamFlowControlWindow;
  }
  if (c.MaxReceiveConnectionFlowControlWindow == 0) {
    c.MaxReceiveConnectionFlowControlWindow = kDefaultMaxReceiveConnectionFlowControlWindow;
  }
  if (c.MaxPeerFlows == 0) c.MaxPeerFlows = kDefaultMaxPeerFlows;
  c.CheckPathConfig = handshake::PopulateCheckPathConfig(c.CheckPathConfig);
  c.AcceptCookie = nullptr;
  c.EnableRecreatePathPconn = false;
  return c;
}

// Mode 6 and the default branch look at `checkLatestRTT`; the other modes ignore it. An unknown
// number is not an error: 7 gives LowRTTFirst, or CheckLatestRTT with the flag set.
handshake::SchRunningMode SchRunModeFor(SchModeValue mode, bool checkLatestRTT) {
  switch (mode) {
    case 3:
      return handshake::ECF;
    case 5:
      return handshake::BLEST;
    case 6:
      return checkLatestRTT ? handshake::FastSwitchingCheckLatestRTT : handshake::FastSwitching;
    case 200:
      return handshake::BondingPriorityBased;
    case 201:
      return handshake::FastSwitchingPriorityBased;
    case 255:
      return handshake::Redundant;
    default:
      return checkLatestRTT ? handshake::CheckLatestRTT : handshake::LowRTTFirst;
  }
}

handshake::TransportParameters ClientTransportParameters(const Config& c) {
  handshake::TransportParameters p;
  p.SchRunMode = SchRunModeFor(c.SchMode, c.CheckLatestRTT);
  p.CongRunMode = c.CongestionControl;
  // Copied as it stands, with no defaults filled in, so `c` must already have been through
  // PopulateClientConfig.
  p.CheckPathConfig = c.CheckPathConfig;
  p.DisableConnectionFlowControl = c.DisableConnectionFlowControl;
  p.RequestConnectionIDTruncation = c.RequestConnectionIDTruncation;
  p.CacheHandshake = c.CacheHandshake;
  p.DisablePacing = c.DisablePacing;
  p.DisableReinject = c.DisableReinject;
  p.EnableEnhancedDatagram = c.EnableEnhancedDatagram;
  p.EnableSinglePathSmoothing = c.EnableSinglePathSmoothing;
  p.DelayFactor = c.DelayFactor;
  p.JitterDelay = c.JitterDelay;
  p.PathIdleTimeout = c.PathIdleTimeout;
  p.IgnorePotentiallyFailed = c.IgnorePotentiallyFailed;
  p.EnableDatagramRetransmit = c.EnableDatagramRetransmit;
  p.MaxDelayUntilFailed = c.MaxDelayUntilFailed;
  p.MinDelayUntilLost = c.MinDelayUntilLost;
  p.TimeReorderingFraction = c.TimeReorderingFraction;
  p.FastSwitchingConfig = c.FastSwitchingConfig;
  p.ClientVersion = c.ClientVersion;
  return p;
}

}  // namespace quic
