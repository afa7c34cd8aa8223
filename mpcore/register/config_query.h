// The controller's configuration queries and device activation, over the same endpoint loop
// as registration.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::register_ {

struct SwitchAnswer {
  bool enabled = false;
  base::Error err;
};

SwitchAnswer GetMultiOperatorEnableConfig(const std::vector<std::string>& endpoints,
                                          const std::string& dataKey, int timeoutSeconds);
SwitchAnswer GetMultiOperatorEnableConfigByApp(const std::vector<std::string>& endpoints,
                                               const std::string& appId,
                                               const std::string& deviceId, int timeoutSeconds);
// The data key of the first successful reply.
base::Result<std::string> ActivateDevice(const std::vector<std::string>& endpoints,
                                         const std::string& request, int timeoutSeconds);

}  // namespace corvane::register_
