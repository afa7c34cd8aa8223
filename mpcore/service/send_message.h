// The monitoring report: one text posted as JSON to the collector over HTTPS. SendMessage is
// the report callback of the whole process; it blocks for at most the 5 s request limit, keeps
// no state and never retries. ReportSender runs it off the caller's task on a bounded pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace corvane::service {

// The report callback type of the client core and the metric service.
using ReportFunc = std::function<base::Error(const std::string& topic, const std::string& endpoint,
                                             const std::string& message)>;

// "sdk-" and 16 lowercase hex digits, fixed by the build.
std::string_view DefaultTopic();
// The collector URL of the CORVANE_COLLECTOR_URL setting, or the built-in one.
std::string DefaultEndpoint();

// The report body: {"topic", "host": "", "data": [{"timestamp": Unix ms, "message"}]}.
// Bytes of the message that are not UTF-8 become U+FFFD.
std::string ReportBody(std::string_view topic, std::string_view message, base::WallTime now);

// Empty topic or endpoint: the defaults. The reply and its status are not looked at.
base::Error SendMessage(const std::string& topic, const std::string& endpoint,
                        const std::string& message, const base::Clock& clock);
base::Error SendMessage(const std::string& topic, const std::string& endpoint,
                        const std::string& message);

}  // namespace corvane::service
