// Whether a probed candidate path may ask to be enabled. Under full mesh the configured link
// list decides by line type and interface name. Otherwise one path per local IP is enabled at
// a time: the candidate's group must have no selected path, every other member must have been
// probed at least 5 times, and the candidate's weighted RTT must be strictly below that of
// every member whose RTT is known.
//
// Plain facts in, a decision and its info lines out, so the rule is tested without a session;
// the path manager gathers the facts under the paths read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "quic/config.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

struct EnableMemberFact {
  protocol::PathID id = 0;
  std::string remote;  // "ip:port"
  base::Duration smoothedRTT;
  std::optional<float> weight;  // none: its remote address has no weight entry
  uint64_t sendPingCnt = 0;
};

struct EnableDecisionFacts {
  bool fullmesh = false;
  std::vector<LinkLineInfo> linkLines;
  // The candidate.
  EnableMemberFact self;
  std::string nic;
  int64_t lineType = 0;
  // Its local-IP group.
  bool groupExists = false;
  bool groupSelected = false;
  std::vector<EnableMemberFact> others;  // the group's other members
};

bool DecidePathNeedEnable(protocol::ConnectionID cid, const EnableDecisionFacts& f);

}  // namespace quic
