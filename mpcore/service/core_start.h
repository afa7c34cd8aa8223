// The core start: turns the filled configuration into one the service loop and the core task
// can use (registration, gateway and probe addresses, scheduler settings, congestion-control
// check) and starts the service loop on a task of its own.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "mpcore/cmd/client_config.h"
#include "mpcore/register/access.h"
#include "mpcore/service/service_loop.h"

namespace corvane::service {

// On success the service loop runs on its own task with `opts` (hooks, signal relay).
base::Error StartCore(cmd::ClientConfig& cfg, int64_t enhancedMode, bool cliSock,
                      ServiceOptions opts = {});

// Steps 1-8 of the core start without starting the loop (for tests and for StartCore).
base::Error PrepareCore(cmd::ClientConfig& cfg, int64_t enhancedMode);

base::Error doRegister(cmd::ClientConfig& cfg);
base::Error configureServerAddress(cmd::ClientConfig& cfg, const register_::Access& access,
                                   bool multiOperator);
base::Error parseEnhancedMode(cmd::ClientConfig& cfg, int64_t enhancedMode);
bool isEnablePathPriority(const std::string& ifNames);

}  // namespace corvane::service
