// The controller's HTTPS POST: the reply body whatever the HTTP status, capped so that a
// misbehaving controller cannot make the client hold an unbounded reply.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace corvane::register_ {

inline constexpr size_t kMaxReplyBody = 4 << 20;

// POST https://<endpoint><path> with Content-Type "application/json" and a whole-request
// time-out of `timeoutSeconds`. Failures are logged and returned.
base::Result<std::string> HttpRequest(const std::string& endpoint, const std::string& path,
                                      const std::string& body, int timeoutSeconds);

}  // namespace corvane::register_
