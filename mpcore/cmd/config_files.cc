/*
 * Loads JSON settings but hands back the original text instead of a parsed value: parsing only
 * decides whether the text is acceptable. Number spellings and escapes thus reach the caller as
 * they were written. The metric file goes through a depth-bounded parse, then a check of all
 * members, and only then is it cut into the raw text of each member.
 */
#include "mpcore/cmd/config_files.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.h"
#include "mpcore/utils/json_bounded.h"

namespace corvane::cmd {
namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  // An empty file is not a read error: inserting nothing sets the fail bit of ss, not the bad bit
  // of in. The empty text is returned, and for the extended config the JSON parse then refuses it.
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

}  // namespace

std::string ReadExtendedConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    LOG_ERROR("[MainProcess] Failed to read extended config file '%s': %v", path, text.error());
    return {};
  }
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) {
      LOG_ERROR("[MainProcess] Unmarshal extended config failed: %v",
                base::Errorf("json: cannot unmarshal %s into a JSON object", j.type_name()));
      return {};
    }
  } catch (const nlohmann::json::exception& ex) {
    LOG_ERROR("[MainProcess] Unmarshal extended config failed: %v", base::Error::New(ex.what()));
    return {};
  }
  return *text;
}

MetricConfigTable ReadMetricConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    LOG_ERROR("[MainProcess] Failed to read metric config file '%s': %v", path, text.error());
    return {};
  }
  return ParseMetricConfig(*text);
}

MetricConfigTable ParseMetricConfig(const std::string& text) {
  MetricConfigTable table;
  try {
    bool tooDeep = false;
    auto j = utils::ParseBoundedJSON(text, &tooDeep);
    // The depth result has to be acted on before the second parse below, which is given no depth
    // limit.
    if (tooDeep) {
      LOG_ERROR("[MainProcess] Unmarshal metric config failed: %v",
                base::Errorf("json: nested more than %d deep", utils::kMaxJSONDepth));
      return {};
    }
    if (j.is_discarded()) j = nlohmann::json::parse(text);  // throws, with the reason
    // A bare null counts as an empty table and is not logged as a failure.
    if (j.is_null()) return {};
    if (!j.is_object()) {
      LOG_ERROR(
          "[MainProcess] Unmarshal metric config failed: %v",
          base::Errorf("json: cannot unmarshal %s into a table of metric configs", j.type_name()));
      return {};
    }
    // All members are checked before the table gets its first entry, so {"a":{},"b":1} gives an
    // empty table and not one that holds only a.
    for (const auto& [name, value] : j.items()) {
      if (value.is_null()) continue;
      if (!value.is_object()) {
        LOG_ERROR("[MainProcess] Unmarshal metric config failed: %v",
                  base::Errorf("json: cannot unmarshal %s into the metric config %q",
                               value.type_name(), name));
        return {};
      }
    }
    // Each member's own text, as it came; of duplicate keys the last holds, as in the parse.
    for (const auto& [name, raw] : utils::RawObjectMembers(text)) {
      const auto it = j.find(name);
      if (it == j.end()) continue;
      // A member {"x": 1.50} is stored with its space and its trailing zero, which writing out the
      // parsed value would lose.
      table[name] = it->is_null() ? "{}" : std::string(raw);
    }
  } catch (const nlohmann::json::exception& ex) {
    LOG_ERROR("[MainProcess] Unmarshal metric config failed: %v", base::Error::New(ex.what()));
    return {};
  }
  return table;
}

}  // namespace corvane::cmd
