/*
 * Turns a JSON text into two maps of named switches, dropping whatever has the wrong type instead
 * of failing.
 */
#include "quic/internal/handshake/extended_config.h"

#include <nlohmann/json.hpp>

namespace quic::handshake {

ExtendedConfig ExtendedConfig::Unmarshal(std::string_view text) {
  ExtendedConfig c;
  if (text.empty()) return c;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return c;
  // A missing section still yields an empty map, whereas the early returns above leave both
  // members as constructed.
  auto section = [&j](const char* key) {
    std::unordered_map<std::string, bool> m;
    auto it = j.find(key);
    if (it != j.end() && it->is_object()) {
      for (auto& [name, value] : it->items()) {
        if (value.is_boolean()) m[name] = value.get<bool>();
      }
    }
    return m;
  };
  c.clientConnectionOptions = section("clientConnectionOptions");
  c.connectionOptions = section("connectionOptions");
  return c;
}

}  // namespace quic::handshake
