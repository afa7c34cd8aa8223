// The records of the controller's API and the process-wide registration result. Decoding
// follows the controller's JSON as a record decoder would: keys matched exactly or else
// regardless of letter case, unknown keys ignored, null leaves the zero value, a value of the
// wrong type fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"

namespace corvane::register_ {

struct AccessInfo {
  std::string Region;
  std::string Az;
  std::string PublicAddr;  // gateway host:port
  std::string DetectAddr;  // probe ip:port
  int32_t Vendor = 0;
  std::string ClusterID;
  double Weight = 0;
  int32_t LineType = 0;
};
BASE_GO_RECORD(AccessInfo, Region, Az, PublicAddr, DetectAddr, Vendor, ClusterID, Weight,
               LineType)

struct Access {
  bool IsRegistered = false;
  std::string Token;
  std::vector<AccessInfo> DetectInfos;
  std::vector<AccessInfo> PublicInfos;
  std::string RealAddr;
  std::string IpLibrary;
  int64_t IpLibraryExpireTime = 0;
  int64_t Code = 0;
  std::string ErrorMsg;
};

// The registration request, keys in this order, every key always present.
struct RegisterRequest {
  std::string DataKey, UUID, KoltIP, DeviceID, AppID, Sign;
  int32_t Action = 0;
  std::string GwID;
};

struct RegisterReply {
  std::string Token;
  std::vector<AccessInfo> AccessInfos;
  std::vector<AccessInfo> RecommendAccessInfos;
  int64_t ExpireTime = 0;
  std::string IpLibrary;
  int64_t IpLibraryExpireTime = 0;
  std::vector<std::string> PongServerList;
};

// Every reply: {"code", "message", "data" (kept as its JSON text)}.
struct Envelope {
  int64_t Code = 0;
  std::string Message;
  std::string Data;
};

nlohmann::ordered_json ToJson(const RegisterRequest& r);
nlohmann::ordered_json ToJson(const AccessInfo& a);
base::Result<RegisterRequest> ParseRegisterRequest(const std::string& text);
base::Result<RegisterReply> ParseRegisterReply(const std::string& text);
base::Result<Envelope> ParseEnvelope(const std::string& text);

// Helpers for the other reply records.
namespace json_field {
// The member named `key` (exact, else regardless of case), or null when absent.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);
base::Error Get(const nlohmann::json& obj, std::string_view key, std::string& out);
base::Error Get(const nlohmann::json& obj, std::string_view key, bool& out);
base::Error Get(const nlohmann::json& obj, std::string_view key, int64_t& out);
base::Error Get(const nlohmann::json& obj, std::string_view key, int32_t& out);
base::Error Get(const nlohmann::json& obj, std::string_view key, double& out);
// Parses text that must hold a JSON object (null counts as an empty one).
base::Result<nlohmann::json> ParseObject(const std::string& text);
}  // namespace json_field

}  // namespace corvane::register_
