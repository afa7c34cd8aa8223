// The loop every controller call shares: each endpoint in order until one answers code 0.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mpcore/register/access.h"

namespace corvane::register_ {

struct LoopTexts {
  const char* codeFailed;  // logged with "reponse code is %d, msg is %s"
};

struct LoopHooks {
  // An exchange failed (the HTTP error).
  std::function<void(const base::Error&)> onHttpError;
  // A non-zero code: true stops the loop at once with this error.
  std::function<bool(int64_t code, const base::Error&)> stopOnCode;
  // Code 0: parse the data; an error goes on with the next endpoint, or ends the loop with
  // dataErrorStops.
  std::function<base::Error(const Envelope&)> onData;
  bool dataErrorStops = false;
};

// The last error when no endpoint succeeded, or the error of a stopping code.
base::Error EndpointLoop(const std::vector<std::string>& endpoints, const std::string& path,
                         const std::string& body, int timeoutSeconds, const LoopTexts& texts,
                         const LoopHooks& hooks);

}  // namespace corvane::register_
