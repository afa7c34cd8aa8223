// The metric config file: any text must give a table or fail cleanly. A leading 0xff byte nests
// the rest inside one member, as deep as the next two bytes say (times 4), so inputs of a few
// bytes reach the depths that once ended the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logger.h"
#include "mpcore/cmd/config_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::ProcessLogger().SetLevel(base::LogLevel::kPanic);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size >= 3 && data[0] == 0xff) {
    const size_t depth = ((size_t{data[1]} << 8) | data[2]) * 4;
    std::string nested;
    for (size_t i = 0; i < depth; ++i) nested += "{\"a\":";
    nested.append(text, 3);
    nested.append(depth, '}');
    text = "{\"m\":" + nested + "}";
  }
  (void)corvane::cmd::ParseMetricConfig(text);
  return 0;
}
