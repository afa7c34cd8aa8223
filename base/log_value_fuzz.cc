// Any bytes make one value that keeps the line whole: bare text of the bare characters, or a
// closed quoted text without raw control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  base::AppendLogValue(out, in);
  if (out == in) return 0;
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  bool escaped = false;
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      std::abort();  // an unescaped quote would end the value early
    }
  }
  if (escaped) std::abort();
  return 0;
}
