// The access-point choice: every candidate is pinged at once over UDP (20 JSON pings, 100 ms
// apart, to the gateway host's port 8888) and scored by its mean round trip times its weight;
// the best cluster wins.
//
// Only replies from the access point itself count, and only those that echo the timestamp of
// a ping this client sent, with a round trip above 0 and at most 1.5 s: a third party or a
// faulty peer cannot make an access point look closer than it is.
#pragma once

#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "mpcore/register/access.h"

namespace corvane::register_ {

struct LatencyResult {
  base::Duration score;  // 0: no usable answer
  AccessInfo info;
};

struct PingPlan {
  uint16_t port = 8888;
  int pings = 20;
  base::Duration interval = base::kMillisecond * 100;
  base::Duration readTimeout = base::kMillisecond * 1500;
};

LatencyResult udpCheck(const AccessInfo& ap, base::Clock& clock, const PingPlan& plan = {});

// On success replaces PublicInfos and DetectInfos of `access` with the chosen list.
base::Error updateAccessPoint(Access& access, const std::vector<AccessInfo>& candidates,
                              base::Clock& clock, const PingPlan& plan = {});

}  // namespace corvane::register_
