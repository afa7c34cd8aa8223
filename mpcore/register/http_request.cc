/*
 * Sends one HTTPS POST with a time limit and a size cap and hands back the body. No status is
 * reported, so callers must judge a reply by its content.
 */
#include "mpcore/register/http_request.h"

#include "base/log.h"
#include "mpcore/utils/https_post.h"

namespace corvane::register_ {

base::Result<std::string> HttpRequest(const std::string& endpoint, const std::string& path,
                                      const std::string& body, int timeoutSeconds) {
  utils::HttpsPostOptions opts;
  opts.contentType = "application/json";
  opts.timeout = base::kSecond * timeoutSeconds;
  opts.maxBody = kMaxReplyBody;
  auto reply = utils::HttpsPost("https://" + endpoint + path, body, opts);
  if (!reply.ok()) {
    // Only the log text differs between the cases; the prefix must match the wording of the error.
    if (reply.error().Text().starts_with("reply body larger than")) {
      LOG_ERROR("Failed to read http reponse: %v", reply.error());
    } else {
      LOG_ERROR("Failed to send http request: %v", reply.error());
    }
    return reply.error();
  }
  return std::move(reply->body);
}

}  // namespace corvane::register_
