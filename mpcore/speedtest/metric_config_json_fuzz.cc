// Feeds arbitrary bytes to the metric configuration file reader: it must return an error or
// a record, never crash, and a record that passes the checks must convert without overflow.
#include <cstdint>
#include <string_view>

#include "mpcore/speedtest/metric_config.h"
#include "mpcore/speedtest/metric_config_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::speedtest;
  MetricUserConfig c;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseMetricUserConfig(text, c);
  if (!CheckUserCfg(c)) (void)ConvertUserCfg(c);
  return 0;
}
