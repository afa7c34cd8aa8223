// One HTTPS POST over libcurl, shared by the report sender and the controller client: a new
// handle per call (no state between calls), a whole-request time-out, the proxy variables of
// the environment (https_proxy, no_proxy, ...), ordinary certificate verification against the
// system's CAs or the CA file of the CORVANE_CA_FILE setting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::utils {

struct HttpsPostOptions {
  std::string_view contentType;
  base::Duration timeout;
  // With false the reply is dropped as it arrives; with true it is kept up to maxBody bytes
  // and a longer one fails the call.
  bool readBody = true;
  size_t maxBody = 4 << 20;
};

struct HttpsReply {
  long status = 0;
  std::string body;
};

// Failures are the transfer's error text; a body over the cap reads
// "reply body larger than N bytes".
base::Result<HttpsReply> HttpsPost(const std::string& url, std::string_view body,
                                   const HttpsPostOptions& opts);

// curl_global_init, once; called by HttpsPost too, but a program calls it early from its main
// thread, before other threads exist.
void InitHttps();

}  // namespace corvane::utils
