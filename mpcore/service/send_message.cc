/*
 * Turns one text into a JSON body and posts it, using the default topic or endpoint where the
 * caller passes an empty one. The three-argument overload only adds the system clock; the other
 * reads the time once, builds the body with ReportBody and hands it to HttpsPost.
 */
#include "mpcore/service/send_message.h"

#include <nlohmann/json.hpp>

#include "mpcore/cmd/build_info.h"
#include "mpcore/utils/https_post.h"
#include "mpcore/utils/settings.h"

namespace corvane::service {

std::string_view DefaultTopic() { return cmd::kReportTopic; }

std::string DefaultEndpoint() {
  return utils::Setting("CORVANE_COLLECTOR_URL", "https://collector.example.net/collect");
}

std::string ReportBody(std::string_view topic, std::string_view message, base::WallTime now) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  // Integer division drops the part below a millisecond: 1999999 ns gives 1.
  entry["timestamp"] = now.UnixNanos() / 1000000;
  entry["message"] = std::string(message);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["topic"] = std::string(topic);
  body["host"] = "";
  body["data"] = nlohmann::ordered_json::array({entry});
  // An indent of -1 gives compact output on one line. The replace handler matters because the
  // default one throws on bytes that are not UTF-8.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Error SendMessage(const std::string& topic, const std::string& endpoint,
                        const std::string& message, const base::Clock& clock) {
  const base::WallTime now = clock.WallNow();
  std::string body = ReportBody(topic.empty() ? DefaultTopic() : topic, message, now);
  utils::HttpsPostOptions opts;
  opts.contentType = "application/json;charset=utf-8";
  opts.timeout = base::kSecond * 5;
  opts.readBody = false;
  auto reply = utils::HttpsPost(endpoint.empty() ? DefaultEndpoint() : endpoint, body, opts);
  return reply.ok() ? base::Error() : reply.error();
}

base::Error SendMessage(const std::string& topic, const std::string& endpoint,
                        const std::string& message) {
  return SendMessage(topic, endpoint, message, base::SystemClock());
}

}  // namespace corvane::service
