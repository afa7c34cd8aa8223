// Where the client finds the outside services that the command line does not name. Each is
// read from the environment at the moment of use, with a built-in default, so that a deployment
// (or a test with stand-ins on 127.0.0.1) can point the client elsewhere without a rebuild.
//
//   CORVANE_CA_FILE               PEM file of trusted CAs for HTTPS (default: the system's)
//   CORVANE_COLLECTOR_URL         monitoring collector, path /collect
//   CORVANE_CONTROLLER_PROD|TEST|PRE|INTL   controller endpoints, "host:port,host:port"
//   CORVANE_PONG_SERVERS          public-address probe servers, "ip:port,..." (replaces the
//                                 built-in list)
//   CORVANE_DNS_RESOLVER          resolver of the DNS fallback, "host" or "host:port"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::utils {

// The variable's value, or `def` when it is unset or empty.
std::string Setting(const char* name, std::string_view def);
// The non-empty items of a comma-separated text.
std::vector<std::string> SplitList(std::string_view text);
// Every item between `sep`s, empty ones included (n separators give n + 1 items).
std::vector<std::string> SplitOn(std::string_view text, char sep);
// A comma-separated setting as its non-empty items.
std::vector<std::string> SettingList(const char* name, std::string_view def);

}  // namespace corvane::utils
