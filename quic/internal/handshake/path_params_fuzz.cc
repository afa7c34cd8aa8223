// Path settings arrive as JSON in the peer's hello. Any text must decode or fail cleanly;
// what decodes must write back to a text that decodes to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quic/internal/handshake/path_params.h"

namespace {

using namespace quic::handshake;  // NOLINT

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename T, typename Marshal, typename Unmarshal>
void RoundTrip(const std::string& text, T start, Marshal marshal, Unmarshal unmarshal) {
  T p = start;
  if (unmarshal(text, p)) return;
  auto out = marshal(p);
  if (!out.ok()) return;  // a value JSON cannot hold (such as an infinity) is refused
  T again = start;
  Check(!unmarshal(*out, again));
  auto out2 = marshal(again);
  Check(out2.ok() && *out2 == *out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, PopulateCheckPathConfig({}), MarshalCheckPathParams, UnmarshalCheckPathParams);
  RoundTrip(text, FastSwitchingParams{}, MarshalFastSwitchingParams, UnmarshalFastSwitchingParams);
  return 0;
}
