// Registration with the controller: the three request variants (app, kolt, sdk) over the
// common endpoint loop, then the public-address probe and the access-point choice (or the edge
// gateways' name resolution) that complete the result.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "mpcore/register/access.h"
#include "mpcore/utils/cache_service.h"

namespace corvane::register_ {

struct RegisterOutcome {
  Access access;  // always present
  base::Error err;
};

RegisterOutcome Register(const std::vector<std::string>& endpoints, const std::string& request,
                         utils::CacheService& cache, int timeoutSeconds, bool recommend);

// The pong server list of the last app or sdk registration.
std::vector<std::string> PongServerList();
void SetPongServerList(std::vector<std::string> list);

// The most recent registration result, process-wide; replaced by every registration.
Access CurrentAccess();

}  // namespace corvane::register_
