/*
 * Runs the address check on raw libFuzzer input of the given length, ignoring the result.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mpcore/speedtest/probe_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)corvane::speedtest::CheckProbeAddr(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
