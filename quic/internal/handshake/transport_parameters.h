// The client's handshake options, filled by the session from its configuration and written
// into the hello.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/internal/handshake/sch_running_mode.h"
#include "quic/internal/handshake/tags.h"

namespace quic::handshake {

struct TransportParameters {
  SchRunningMode SchRunMode = 0;
  std::string CongRunMode;
  CheckPathParams CheckPathConfig;
  bool DisableConnectionFlowControl = false;
  bool RequestConnectionIDTruncation = false;
  bool CacheHandshake = false;
  bool DisablePacing = false;
  bool DisableReinject = false;
  bool EnableEnhancedDatagram = false;
  bool EnableSinglePathSmoothing = false;
  float DelayFactor = 0;
  uint32_t JitterDelay = 0;
  uint32_t PathIdleTimeout = 0;
  bool IgnorePotentiallyFailed = false;
  bool EnableDatagramRetransmit = false;
  base::Duration MaxDelayUntilFailed;
  base::Duration MinDelayUntilLost;
  double TimeReorderingFraction = 0;
  FastSwitchingParams FastSwitchingConfig;
  std::string ClientVersion;
};

// Adds the multipath option tags of `p` to `tags`, each under its condition. A CheckPathConfig
// that JSON cannot hold is logged ("marshal ... err: ...", error level of the process logger)
// and sent empty; a FastSwitchingConfig that JSON cannot hold is logged and fails.
base::Error AddOptionTags(const TransportParameters& p, TagMap& tags);

// Shortest round-trip decimal text of a float32 / float64, as the DAF and FRCT tags carry it.
std::string ShortestFloat32(float f);
std::string ShortestFloat64(double f);

}  // namespace quic::handshake
