/*
 * Turns the JSON argument of a metric command into an event struct. The two public functions pair
 * key names with pointers into a local event and hand that table to DecodeEventFields, which
 * checks the text as a whole, then walks its members, finds the field for each and stores the
 * value after a type check. The caller's event is replaced when the decode has succeeded in full.
 */
#include "mpcore/cmd/clisock/metric_event_json.h"

#include <cctype>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/format.h"
#include "mpcore/utils/json_bounded.h"

namespace corvane::clisock {
namespace {

// Ties a key to the place its value goes; the pointer's type decides which JSON type is accepted.
// The target must outlive the decode.
struct EventField {
  const char* name;
  std::variant<bool*, int*, std::string*> target;
};

bool EventKeyFolds(std::string_view a, std::string_view b) {
  // Lengths first, since the loop indexes both with one counter. "socksPass" then equals
  // "SocksPass", letter by letter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const char* EventJSONKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    // JSON numbers such as 1.5 or 1e3 are of this type, so an int field refuses them, even where
    // the value is whole.
    case nlohmann::json::value_t::number_float:
      return "number with a fraction or exponent";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

base::Error EventTypeError(const nlohmann::json& v, const char* record, const char* field,
                           const char* type) {
  return base::Error::New(base::Sprintf("cannot decode %s into field %s.%s of type %s",
                                        EventJSONKind(v), record, field, type));
}

base::Error DecodeEventFields(std::string_view text, const char* record,
                              std::vector<EventField> fields) {
  bool tooDeep = false;
  // Parsed as a whole first, so broken text is refused before a field is set.
  const nlohmann::json doc = utils::ParseBoundedJSON(text, &tooDeep);
  if (doc.is_discarded()) {
    return base::Error::New(tooDeep ? "invalid JSON: nested too deep" : "invalid JSON");
  }
  if (doc.is_null()) return {};  // the JSON null sets nothing, as for a field
  if (!doc.is_object()) {
    return base::Error::New(
        base::Sprintf("cannot decode %s into a %s record", EventJSONKind(doc), record));
  }
  // Walks the text's members and not doc, which sorts its keys and keeps one value per key and so
  // loses which spelling came last. With "mode":1 followed by "Mode":2 both reach the same field
  // and the later one stays.
  for (const auto& [key, raw] : utils::RawObjectMembers(text)) {
    const EventField* f = nullptr;
    // An exact name wins over a folded one, so the second pass runs just when this one found
    // nothing.
    for (const EventField& c : fields) {
      if (key == c.name) {
        f = &c;
        break;
      }
    }
    if (!f) {
      for (const EventField& c : fields) {
        if (EventKeyFolds(key, c.name)) {
          f = &c;
          break;
        }
      }
    }
    if (!f) continue;
    const nlohmann::json v = utils::ParseBoundedJSON(raw);
    // Null skips the member, so a value set by an earlier member with the same key stays.
    if (v.is_null()) continue;
    if (auto* b = std::get_if<bool*>(&f->target)) {
      if (!v.is_boolean()) return EventTypeError(v, record, f->name, "bool");
      **b = v.get<bool>();
    } else if (auto* s = std::get_if<std::string*>(&f->target)) {
      if (!v.is_string()) return EventTypeError(v, record, f->name, "string");
      **s = v.get<std::string>();
    } else if (auto* n = std::get_if<int*>(&f->target)) {
      // Tested before the signed case because is_number_integer is true for unsigned values too,
      // and one beyond the int64 range would change when read as signed. 2147483648 is one above
      // the int limit and is refused here.
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
          return base::Error::New(
              base::Sprintf("number out of range for field %s.%s of type int", record, f->name));
        }
        **n = static_cast<int>(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        // Negative numbers end up here; both limits are checked in 64 bits before narrowing.
        const int64_t x = v.get<int64_t>();
        if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
          return base::Error::New(
              base::Sprintf("number out of range for field %s.%s of type int", record, f->name));
        }
        **n = static_cast<int>(x);
      } else {
        return EventTypeError(v, record, f->name, "int");
      }
    }
  }
  return {};
}

}  // namespace

base::Error DecodeMetricAccEvent(std::string_view text, speedtest::MetricAccEvent& out) {
  // Decoded into a local: {"Mode":1,"Status":2} sets Mode and then fails on Status, and out must
  // not keep that half.
  speedtest::MetricAccEvent e;
  base::Error err = DecodeEventFields(text, "MetricAccEvent",
                                      {{"Mode", &e.Mode},
                                       {"Status", &e.Status},
                                       {"NetworkType", &e.NetworkType},
                                       {"EnableSocksProxy", &e.EnableSocksProxy},
                                       {"SocksProxyServer", &e.SocksProxyServer},
                                       {"SocksUser", &e.SocksUser},
                                       {"SocksPass", &e.SocksPass}});
  if (!err) out = std::move(e);
  return err;
}

base::Error DecodeMetricPhyEvent(std::string_view text, speedtest::MetricPhyEvent& out) {
  speedtest::MetricPhyEvent e;
  base::Error err = DecodeEventFields(text, "MetricPhyEvent",
                                      {{"IsMaster", &e.IsMaster},
                                       {"IfName", &e.IfName},
                                       {"Status", &e.Status},
                                       {"Ip", &e.Ip},
                                       {"NetworkType", &e.NetworkType}});
  // On an error out keeps what the caller had in it.
  if (!err) out = std::move(e);
  return err;
}

}  // namespace corvane::clisock
