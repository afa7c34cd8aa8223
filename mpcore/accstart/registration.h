// The registration request and the multi-operator question as both the core start and the
// core task's "gateway max" registration build them from the configuration.
#pragma once

#include <string>
#include <vector>

#include "mpcore/cmd/client_config.h"
#include "mpcore/register/access.h"

namespace corvane::accstart {

// data_key, uuid, device_id (the UUID), app_id, sign, gw_id; kolt_ip empty, action 0.
register_::RegisterRequest MakeRegisterRequest(const cmd::ClientConfig& cfg);
// The request's JSON text; `masked` hides the sign and the data key (for logs and reports).
std::string RegisterRequestText(const register_::RegisterRequest& r, bool masked);

// With a data key its configuration query, else with an app ID and sign the app's; a failed
// query counts as off.
bool MultiOperatorSwitch(const cmd::ClientConfig& cfg, const std::vector<std::string>& endpoints);

}  // namespace corvane::accstart
