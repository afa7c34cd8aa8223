/*
 * Converts the registration records to and from JSON. Text first passes ParseObject, which bounds
 * the nesting and insists on an object; the Get overloads then copy single members into typed
 * fields through Find. Errors travel up as values, and the first one in field order ends the
 * decoding, so a caller gets a complete record or an error. The envelope is decoded apart from its
 * payload, whose raw text is handed on for a second parse.
 */
#include "mpcore/register/access.h"

#include <cmath>
#include <limits>

#include "mpcore/utils/json_bounded.h"

namespace corvane::register_ {
namespace json_field {

using nlohmann::json;

// Returns a pointer into obj, valid only while obj lives and is not changed. An exact key wins at
// once; otherwise the members are scanned in the library's sorted key order and the first match is
// taken, so for "token" an object with "Token" and "TOKEN" yields "TOKEN". A value that is not an
// object counts as having no members.
const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) {
      // The cast matters: std::tolower is undefined for negative char values, which bytes above
      // 0x7F can be.
      same = std::tolower(static_cast<unsigned char>(k[j])) ==
             std::tolower(static_cast<unsigned char>(key[j]));
    }
    if (same) return &*i;
  }
  return nullptr;
}

namespace {
base::Error Mismatch(const json& v, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), key,
                      want);
}
// An absent or null member succeeds and leaves out unchanged, so defaults set by the caller
// survive. The parser stores non-negative integers as unsigned, and these are compared as uint64_t
// because a cast to int64_t first could wrap a huge value into range. For int32_t, 2147483647
// passes and 2147483648 is a mismatch. 1.0 is a mismatch too, since the library holds it as a
// float.
template <class T>
base::Error GetInt(const json& obj, std::string_view key, T& out, std::string_view name) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Mismatch(*v, key, name);
      }
      out = static_cast<T>(u);
      return {};
    }
    int64_t s = v->get<int64_t>();
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) {
      return Mismatch(*v, key, name);
    }
    out = static_cast<T>(s);
    return {};
  }
  return Mismatch(*v, key, name);
}
}  // namespace

base::Error Get(const json& obj, std::string_view key, std::string& out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}
base::Error Get(const json& obj, std::string_view key, bool& out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}
base::Error Get(const json& obj, std::string_view key, int64_t& out) {
  return GetInt(obj, key, out, "int64");
}
base::Error Get(const json& obj, std::string_view key, int32_t& out) {
  return GetInt(obj, key, out, "int32");
}
base::Error Get(const json& obj, std::string_view key, double& out) {
  const json* v = Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // Integers are accepted here as well, so a weight written as 2 becomes 2.0.
  if (!v->is_number()) return Mismatch(*v, key, "float64");
  out = v->get<double>();
  return {};
}

base::Result<json> ParseObject(const std::string& text) {
  bool tooDeep = false;
  json j = utils::ParseBoundedJSON(text, &tooDeep);
  // Depth is tested first, so that too deep a text gets its own message and not the general one,
  // which quotes at most the first 64 bytes of the input.
  if (tooDeep) return base::Errorf("invalid JSON: nested more than %d deep", utils::kMaxJSONDepth);
  if (j.is_discarded()) return base::Errorf("invalid JSON: %q", text.substr(0, 64));
  if (j.is_null()) return json::object();
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal %s into an object", j.type_name());
  return j;
}

}  // namespace json_field

namespace {

using json_field::Get;

// Evaluates expr once and returns its error from the enclosing function; the do/while form makes
// it a single statement, usable after an if without braces.
#define CORVANE_TRY(expr)            \
  do {                               \
    if (base::Error e_ = (expr)) return e_; \
  } while (0)

base::Error ParseAccessInfo(const nlohmann::json& j, AccessInfo& a) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal %s into an access point", j.type_name());
  CORVANE_TRY(Get(j, "region", a.Region));
  CORVANE_TRY(Get(j, "az", a.Az));
  CORVANE_TRY(Get(j, "public_addr", a.PublicAddr));
  CORVANE_TRY(Get(j, "detect_addr", a.DetectAddr));
  CORVANE_TRY(Get(j, "vendor", a.Vendor));
  CORVANE_TRY(Get(j, "cluster_id", a.ClusterID));
  CORVANE_TRY(Get(j, "weight", a.Weight));
  CORVANE_TRY(Get(j, "line_type", a.LineType));
  return {};
}

// Appends to out in array order, and a null element becomes a record of default values. On a bad
// element the earlier ones stay in out, so the list is meaningful only when no error is returned.
base::Error ParseAccessList(const nlohmann::json& obj, std::string_view key,
                            std::vector<AccessInfo>& out) {
  const nlohmann::json* v = json_field::Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::Errorf("json: cannot unmarshal %s into field %s", v->type_name(), key);
  for (const auto& item : *v) {
    AccessInfo a;
    CORVANE_TRY(ParseAccessInfo(item, a));
    out.push_back(std::move(a));
  }
  return {};
}

}  // namespace

// ordered_json keeps insertion order; the plain json type would sort the keys and put "action"
// first.
nlohmann::ordered_json ToJson(const RegisterRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["data_key"] = r.DataKey;
  j["uuid"] = r.UUID;
  j["kolt_ip"] = r.KoltIP;
  j["device_id"] = r.DeviceID;
  j["app_id"] = r.AppID;
  j["sign"] = r.Sign;
  j["action"] = r.Action;
  j["gw_id"] = r.GwID;
  return j;
}

nlohmann::ordered_json ToJson(const AccessInfo& a) {
  return nlohmann::ordered_json{{"region", a.Region},         {"az", a.Az},
                                {"public_addr", a.PublicAddr}, {"detect_addr", a.DetectAddr},
                                {"vendor", a.Vendor},         {"cluster_id", a.ClusterID},
                                {"weight", a.Weight},         {"line_type", a.LineType}};
}

base::Result<RegisterRequest> ParseRegisterRequest(const std::string& text) {
  auto j = json_field::ParseObject(text);
  if (!j.ok()) return j.error();
  RegisterRequest r;
  // The braced list runs all the Get calls, left to right, before the loop looks at a result.
  // Later fields may thus be filled although an earlier one failed, but the first error is
  // returned and r is dropped.
  for (base::Error e : {Get(*j, "data_key", r.DataKey), Get(*j, "uuid", r.UUID),
                        Get(*j, "kolt_ip", r.KoltIP), Get(*j, "device_id", r.DeviceID),
                        Get(*j, "app_id", r.AppID), Get(*j, "sign", r.Sign),
                        Get(*j, "action", r.Action), Get(*j, "gw_id", r.GwID)}) {
    if (e) return e;
  }
  return r;
}

base::Result<RegisterReply> ParseRegisterReply(const std::string& text) {
  auto j = json_field::ParseObject(text);
  if (!j.ok()) return j.error();
  RegisterReply r;
  for (base::Error e : {Get(*j, "token", r.Token), ParseAccessList(*j, "access_info", r.AccessInfos),
                        ParseAccessList(*j, "recommend_access_info", r.RecommendAccessInfos),
                        Get(*j, "expire_time", r.ExpireTime), Get(*j, "ip_library", r.IpLibrary),
                        Get(*j, "ip_library_expire_time", r.IpLibraryExpireTime)}) {
    if (e) return e;
  }
  if (const auto* v = json_field::Find(*j, "pong_server_list"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return base::Errorf("json: cannot unmarshal %s into field pong_server_list", v->type_name());
    for (const auto& s : *v) {
      // Unlike a null field, a null entry in this list is an error.
      if (!s.is_string()) return base::Errorf("json: cannot unmarshal %s into a pong server", s.type_name());
      r.PongServerList.push_back(s.get<std::string>());
    }
  }
  return r;
}

base::Result<Envelope> ParseEnvelope(const std::string& text) {
  auto j = json_field::ParseObject(text);
  if (!j.ok()) return j.error();
  Envelope e;
  if (base::Error err = Get(*j, "code", e.Code)) return err;
  if (base::Error err = Get(*j, "message", e.Message)) return err;
  if (const auto* d = json_field::Find(*j, "data"); d != nullptr) {
    // The member's own text, as it came: of duplicate keys the library keeps the last.
    std::string key;
    // Find may have matched another spelling, so the member's real key is recovered by comparing
    // addresses. For {"code":0,"DATA":[1, 2]} key becomes "DATA" and Data "[1, 2]". Absent data
    // leaves Data empty, whereas an explicit null gives the text "null".
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (&*it == d) key = it.key();
    }
    // There is no break, so the last duplicate wins, in step with the parsed object. Dumping the
    // parsed value instead would rewrite numbers such as 1.0e2.
    for (const auto& [name, raw] : utils::RawObjectMembers(text)) {
      if (name == key) e.Data = std::string(raw);
    }
  }
  return e;
}

}  // namespace corvane::register_
