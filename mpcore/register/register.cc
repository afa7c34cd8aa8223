/*
 * Registers the client with a controller and completes the result in steps. Register parses the
 * request, picks a variant and runs EndpointLoop, whose hooks fill the outcome as replies come in;
 * then it probes for the public address and, depending on the request, resolves gateway names or
 * updates the access point. The latest result and the pong server list are process-wide behind one
 * mutex, and readers get copies.
 */
#include "mpcore/register/register.h"

#include <openssl/evp.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "mpcore/register/access_point.h"
#include "mpcore/register/dns_query.h"
#include "mpcore/register/endpoint_loop.h"
#include "mpcore/register/public_ip.h"

namespace corvane::register_ {
namespace {

// Guards both variables below. It is not recursive, so code that holds it must not call the
// accessors.
std::mutex gMu;
std::vector<std::string> gPongServers;
Access gAccess;

std::string Base64(const std::string& in) {
  // Four characters for each started group of three bytes: 4 input bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a zero after them, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

struct Variant {
  const char* path;
  RegisterRequest body;
  bool takesRecommended;  // recommended list and pong servers from the reply
};

// Sign is tested before KoltIP, so a request with both takes the app path. Only the chosen
// variant's fields are copied; the others keep their defaults.
Variant ChooseVariant(const RegisterRequest& req) {
  RegisterRequest body;
  if (!req.Sign.empty()) {
    body.DeviceID = req.DeviceID;
    body.AppID = req.AppID;
    body.Sign = req.Sign;
    body.GwID = req.GwID;
    body.Action = req.GwID.empty() ? 0 : 1;
    return {"/mp/registerForApp", body, true};
  }
  if (!req.KoltIP.empty()) {
    body.DataKey = req.DataKey;
    body.UUID = req.UUID;
    body.KoltIP = req.KoltIP;
    return {"/mp/registerForKolt", body, false};
  }
  body.DataKey = req.DataKey;
  body.UUID = req.UUID;
  return {"/mp/sdkRegister", body, true};
}

}  // namespace

std::vector<std::string> PongServerList() {
  std::lock_guard<std::mutex> l(gMu);
  return gPongServers;
}

void SetPongServerList(std::vector<std::string> list) {
  std::lock_guard<std::mutex> l(gMu);
  gPongServers = std::move(list);
}

Access CurrentAccess() {
  std::lock_guard<std::mutex> l(gMu);
  return gAccess;
}

RegisterOutcome Register(const std::vector<std::string>& endpoints, const std::string& request,
                         utils::CacheService& cache, int timeoutSeconds, bool recommend) {
  RegisterOutcome out;
  Access& access = out.access;
  // Each return goes through here, so a failed registration also replaces the result that
  // CurrentAccess gives.
  auto finish = [&]() -> RegisterOutcome& {
    std::lock_guard<std::mutex> l(gMu);
    gAccess = access;
    return out;
  };
  auto req = ParseRegisterRequest(request);
  if (!req.ok()) {
    out.err = req.error();
    return finish();
  }
  Variant v = ChooseVariant(*req);
  (void)cache.GetCache();  // the client's cache never holds an entry
  const std::string body = ToJson(v.body).dump();
  std::vector<AccessInfo> candidates;
  LoopHooks hooks;
  // This code is provisional: a later endpoint that succeeds sets it back to 0.
  hooks.onHttpError = [&](const base::Error& e) {
    access.Code = -12;
    access.ErrorMsg = e.Text();
  };
  hooks.stopOnCode = [&](int64_t code, const base::Error& e) {
    // Code 6 ends the loop at once; after other non-zero codes the next endpoint is tried.
    if (code != 6) return false;
    access.Code = -21;
    access.ErrorMsg = e.Text();
    return true;
  };
  hooks.onData = [&](const Envelope& env) {
    auto reply = ParseRegisterReply(env.Data);
    if (!reply.ok()) {
      LOG_ERROR("Failed to Unmarshal sdkRegisterResponse: %v", reply.error());
      return reply.error();
    }
    // ordered_json keeps insertion order, so the two keys are erased and added again to come after
    // "data".
    nlohmann::ordered_json entry = ToJson(v.body);
    entry.erase("action");
    entry.erase("gw_id");
    entry["data"] = Base64(env.Data);
    entry["action"] = v.body.Action;
    entry["gw_id"] = v.body.GwID;
    cache.SetCache(entry.dump());
    LOG_INFO("register from controller");
    access.Token = reply->Token;
    access.IpLibrary = reply->IpLibrary;
    access.IpLibraryExpireTime = reply->IpLibraryExpireTime;
    access.Code = 0;
    candidates = reply->AccessInfos;
    if (v.takesRecommended) {
      access.DetectInfos = reply->RecommendAccessInfos;
      access.PublicInfos = reply->RecommendAccessInfos;
      SetPongServerList(reply->PongServerList);
    }
    return base::Error();
  };
  if (base::Error e = EndpointLoop(endpoints, v.path, body, timeoutSeconds,
                                   {"Failed to sdkRegisterResponse Data: %v"}, hooks)) {
    out.err = e;
    return finish();
  }
  base::Clock& clock = base::SystemClock();
  // Runs after the loop so that it uses the list this reply may just have set. An empty result
  // leaves RealAddr alone and does not fail the registration.
  std::string real = DetectPublicIP(PongServerList(), clock);
  if (!real.empty()) {
    access.RealAddr = real;
    LOG_INFO("detected real public IP: %s", real);
  }
  // Without a gateway ID, updateAccessPoint is skipped only when recommend is set and the reply
  // brought recommended entries. A kolt reply does not fill PublicInfos, so it takes that step
  // whatever recommend says.
  if (!req->GwID.empty()) {
    if (base::Error e = ChangedQDDomainToIP(access)) {
      out.err = e;
      return finish();
    }
  } else if (!recommend || access.PublicInfos.empty()) {
    if (base::Error e = updateAccessPoint(access, candidates, clock)) {
      access.Code = -28;
      out.err = e;
      return finish();
    }
  }
  access.IsRegistered = true;
  return finish();
}

}  // namespace corvane::register_
