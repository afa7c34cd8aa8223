// The controller endpoints of each environment, chosen by the regEnv option and tried in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::register_ {

// "pre" (-2), "test" (-1), "intl" (1), "prod" (any other value).
std::string_view EnvName(int64_t regEnv);
// The environment's two "host:443" endpoints, or those of the CORVANE_CONTROLLER_<ENV> setting.
std::vector<std::string> ControllerEndpoints(int64_t regEnv);

}  // namespace corvane::register_
