/*
 * Sends one blocking POST through a libcurl easy handle and gathers the reply in a Sink on the
 * caller's stack. libcurl passes each piece of the body to OnData, which keeps, drops or refuses
 * it; HttpsPost then turns the outcome into an error or a reply.
 */
#include "mpcore/utils/https_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.h"
#include "mpcore/utils/settings.h"

namespace corvane::utils {
namespace {

struct Sink {
  bool keep = true;
  size_t max = 0;
  bool over = false;
  std::string body;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (!sink->keep) return len;
  // A body of exactly max bytes passes: with max 10 and 8 held, 2 more fit, while 3 end the
  // transfer.
  if (sink->body.size() + len > sink->max) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

void InitHttps() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Result<HttpsReply> HttpsPost(const std::string& url, std::string_view body,
                                   const HttpsPostOptions& opts) {
  InitHttps();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return base::Error::New("cannot create an HTTPS handle");
  std::string header = "Content-Type: " + std::string(opts.contentType);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, header.c_str()), &curl_slist_free_all);
  if (!headers) return base::Error::New("cannot build the request header");
  Sink sink;
  sink.keep = opts.readBody;
  sink.max = opts.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string ca = Setting("CORVANE_CA_FILE", "");
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so it must stay valid until the transfer ends; the explicit
  // size lets it hold zero bytes or lack a terminator.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Zero milliseconds means no time limit to libcurl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.Millis()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, which would report only a generic write error.
  if (sink.over) return base::Errorf("reply body larger than %d bytes", opts.maxBody);
  if (rc != CURLE_OK) {
    return base::Errorf("Post %q: %s", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  HttpsReply reply;
  // An HTTP error status such as 404 still counts as success here, so callers must check status
  // themselves.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace corvane::utils
