// What the stream framer needs of its session beyond the streams: the paths' health and
// round-trip times for a PATHS frame, and the negotiated scheduler run mode.
#pragma once

#include <vector>

#include "base/time.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

struct PathRTTFact {
  protocol::PathID pathID = 0;
  int state = 0;  // the path's health score: 100 ok, 60 potentially failed, 30 high loss, ...
  base::Duration smoothedRTT;
};

class FramerSession {
 public:
  virtual ~FramerSession() = default;
  virtual protocol::ConnectionID ConnectionID() const = 0;
  // Every path in the session's table, taken under the session's paths read lock.
  virtual std::vector<PathRTTFact> PathRTTFacts() const = 0;
  // The negotiated scheduler run mode is Redundant.
  virtual bool RedundantRunMode() const = 0;
};

}  // namespace quic
