/*
 * Builds the request bodies for the controller's settings and activation calls and decodes their
 * replies. Each call passes a path and a body to EndpointLoop together with an onData hook, which
 * parses the envelope's data text and stores one member in a local of the caller. Those locals are
 * captured by reference and are read after the loop returns.
 */
#include "mpcore/register/config_query.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "mpcore/register/endpoint_loop.h"

namespace corvane::register_ {
namespace {

SwitchAnswer QueryConfig(const std::vector<std::string>& endpoints, const std::string& path,
                         const std::string& body, int timeoutSeconds) {
  SwitchAnswer answer;
  bool dataFailed = false;
  LoopHooks hooks;
  hooks.dataErrorStops = true;
  hooks.onData = [&](const Envelope& env) {
    auto data = json_field::ParseObject(env.Data);
    // Null data parses as an empty object, and a missing or null member is no error either, so
    // both leave enabled false with e unset. A value of another type, such as "true" in quotes, is
    // an error.
    base::Error e = data.ok() ? json_field::Get(*data, "multi_operator_enable", answer.enabled)
                              : data.error();
    if (e) {
      LOG_ERROR("Failed to Unmarshal GetConfigResponse: %v", e);
      answer.enabled = false;
      dataFailed = true;
    }
    return e;
  };
  answer.err = EndpointLoop(endpoints, path, body, timeoutSeconds,
                            {"Failed to GetConfigResponse Data: %v"}, hooks);
  // A decoding failure was already logged in the hook; the flag prevents a second entry for it.
  if (answer.err && !dataFailed) LOG_ERROR("get config failed: %v", answer.err);
  // Keeps the rule that an answer with an error is never enabled, whatever the hook stored.
  if (answer.err) answer.enabled = false;
  return answer;
}

}  // namespace

SwitchAnswer GetMultiOperatorEnableConfig(const std::vector<std::string>& endpoints,
                                          const std::string& dataKey, int timeoutSeconds) {
  nlohmann::ordered_json req = {{"data_key", dataKey},  {"mode", 2},
                                {"sdk_version", ""},    {"device_brand", ""},
                                {"device_model", ""},   {"device_version", ""}};
  return QueryConfig(endpoints, "/mp/getConfig", req.dump(), timeoutSeconds);
}

// Differs from the query above in its path, in its mode value and in naming the device by app_id
// and device_id in place of a data key.
SwitchAnswer GetMultiOperatorEnableConfigByApp(const std::vector<std::string>& endpoints,
                                               const std::string& appId,
                                               const std::string& deviceId, int timeoutSeconds) {
  nlohmann::ordered_json req = {{"app_id", appId},     {"device_id", deviceId},
                                {"mode", 0},           {"sdk_version", ""},
                                {"device_brand", ""},  {"device_model", ""},
                                {"device_version", ""}};
  return QueryConfig(endpoints, "/mp/getConfigForApp", req.dump(), timeoutSeconds);
}

// request is already serialized JSON and is passed on unchanged.
base::Result<std::string> ActivateDevice(const std::vector<std::string>& endpoints,
                                         const std::string& request, int timeoutSeconds) {
  std::string dataKey;
  LoopHooks hooks;
  hooks.onData = [&](const Envelope& env) {
    auto data = json_field::ParseObject(env.Data);
    // A reply without data_key leaves the string empty and is not treated as an error by this
    // hook.
    base::Error e = data.ok() ? json_field::Get(*data, "data_key", dataKey) : data.error();
    if (e) LOG_ERROR("Failed to Unmarshal ActivateDeviceResponse: %v", e);
    return e;
  };
  base::Error e = EndpointLoop(endpoints, "/mp/activeDevice", request, timeoutSeconds,
                               {"Failed to ActivateDeviceResponse Data: %v"}, hooks);
  if (e) return e;
  return dataKey;
}

}  // namespace corvane::register_
