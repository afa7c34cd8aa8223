/*
 * Sends one request to each endpoint in turn and lets the caller's hooks decide what a reply
 * means. Transport failures, unreadable envelopes and non-zero codes lead to the next endpoint
 * unless stopOnCode ends the loop; success returns the empty error that onData gave.
 */
#include "mpcore/register/endpoint_loop.h"

#include "base/log.h"
#include "mpcore/register/http_request.h"

namespace corvane::register_ {

base::Error EndpointLoop(const std::vector<std::string>& endpoints, const std::string& path,
                         const std::string& body, int timeoutSeconds, const LoopTexts& texts,
                         const LoopHooks& hooks) {
  // Returned unchanged when the list is empty.
  base::Error last = base::Error::New("no controller endpoint");
  for (const std::string& ep : endpoints) {
    auto reply = HttpRequest(ep, path, body, timeoutSeconds);
    if (!reply.ok()) {
      LOG_ERROR("Failed to get http request result: %v", reply.error());
      if (hooks.onHttpError) hooks.onHttpError(reply.error());
      last = reply.error();
      continue;
    }
    auto env = ParseEnvelope(*reply);
    if (!env.ok()) {
      LOG_ERROR("Failed to Unmarshal mprResponse: %v", env.error());
      last = env.error();
      continue;
    }
    if (env->Code != 0) {
      base::Error e = base::Errorf("reponse code is %d, msg is %s", env->Code, env->Message);
      LOG_ERROR(texts.codeFailed, e);
      last = e;
      if (hooks.stopOnCode && hooks.stopOnCode(env->Code, e)) return e;
      continue;
    }
    // Called without a check, so onData must be set; the other two hooks may stay empty.
    base::Error e = hooks.onData(*env);
    if (!e || hooks.dataErrorStops) return e;
    last = e;
  }
  return last;
}

}  // namespace corvane::register_
