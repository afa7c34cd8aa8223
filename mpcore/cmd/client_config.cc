/*
 * Turns the configuration record into JSON by running one JsonOf call per row of the field table,
 * so overload resolution picks each field's encoding.
 */
#include "mpcore/cmd/client_config.h"

namespace corvane::cmd {
namespace {

// Fallback for types nlohmann converts by itself; the non-template overloads below win on an exact
// type match.
template <class T>
nlohmann::ordered_json JsonOf(const T& v) {
  return v;
}
nlohmann::ordered_json JsonOf(const base::Duration& d) { return d.Nanos(); }
nlohmann::ordered_json JsonOf(const MetricConfigTable& t) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [name, text] : t) {
    // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
    o[name] = nlohmann::ordered_json::parse(text, nullptr, false);
  }
  return o;
}
nlohmann::ordered_json JsonOf(const std::vector<RemoteAddrInfo>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : list) {
    // The list of pairs becomes one object per gateway.
    a.push_back({{"ip", r.IP}, {"lineType", r.LineType}, {"port", r.Port}, {"weight", r.Weight}});
  }
  return a;
}
nlohmann::ordered_json JsonOf(const std::vector<LinkLineInfo>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& l : list) {
    a.push_back({{"linkType", l.LinkType}, {"linkName", l.LinkName}, {"lineType", l.LineType}});
  }
  return a;
}

}  // namespace

nlohmann::ordered_json ToJson(const ClientConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
#define CORVANE_CLIENT_CONFIG_JSON(type, name, key, secret) o[key] = JsonOf(c.name);
  CORVANE_CLIENT_CONFIG_FIELDS(CORVANE_CLIENT_CONFIG_JSON)
#undef CORVANE_CLIENT_CONFIG_JSON
  return o;
}

}  // namespace corvane::cmd
