/*
 * Builds the registration request from the configuration, renders it as text, and picks the query
 * that answers the multi-operator question.
 */
#include "mpcore/accstart/registration.h"

#include "mpcore/register/config_query.h"
#include "mpcore/utils/mask.h"

namespace corvane::accstart {

register_::RegisterRequest MakeRegisterRequest(const cmd::ClientConfig& cfg) {
  register_::RegisterRequest r;
  r.DataKey = cfg.DataKey;
  r.UUID = cfg.UUID;
  r.DeviceID = cfg.UUID;
  r.AppID = cfg.AppId;
  r.Sign = cfg.AppSign;
  r.GwID = cfg.GwId;
  return r;
}

std::string RegisterRequestText(const register_::RegisterRequest& r, bool masked) {
  // Masking works on a copy, so the caller's request keeps its real sign and data key.
  register_::RegisterRequest shown = r;
  if (masked) {
    shown.Sign = utils::Mask(r.Sign);
    shown.DataKey = utils::Mask(r.DataKey);
  }
  return register_::ToJson(shown).dump();
}

bool MultiOperatorSwitch(const cmd::ClientConfig& cfg, const std::vector<std::string>& endpoints) {
  // A data key settles the choice: if its query fails, the app ID and sign are not tried.
  if (!cfg.DataKey.empty()) {
    return register_::GetMultiOperatorEnableConfig(endpoints, cfg.DataKey, 10).enabled;
  }
  if (!cfg.AppId.empty() && !cfg.AppSign.empty()) {
    // The controller takes the app sign in the device ID field.
    return register_::GetMultiOperatorEnableConfigByApp(endpoints, cfg.AppId, cfg.AppSign, 10)
        .enabled;
  }
  return false;
}

}  // namespace corvane::accstart
