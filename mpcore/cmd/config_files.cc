#include "mpcore/cmd/config_files.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace corvane::cmd {
namespace {

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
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
  MetricConfigTable table;
  try {
    auto j = nlohmann::json::parse(*text);
    if (j.is_null()) return {};
    if (!j.is_object()) {
      LOG_ERROR("[MainProcess] Unmarshal metric config failed: %v",
                base::Errorf("json: cannot unmarshal %s into a table of metric configs",
                             j.type_name()));
      return {};
    }
    for (const auto& [name, value] : j.items()) {
      if (value.is_null()) {
        table[name] = "{}";
        continue;
      }
      if (!value.is_object()) {
        LOG_ERROR("[MainProcess] Unmarshal metric config failed: %v",
                  base::Errorf("json: cannot unmarshal %s into the metric config %q",
                               value.type_name(), name));
        return {};
      }
      table[name] = value.dump();
    }
  } catch (const nlohmann::json::exception& ex) {
    LOG_ERROR("[MainProcess] Unmarshal metric config failed: %v", base::Error::New(ex.what()));
    return {};
  }
  return table;
}

}  // namespace corvane::cmd
