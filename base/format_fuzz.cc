// Any text as a format: never crashes, never reads past its arguments, and text without a
// '%' comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace {
struct Rec {
  int A;
  std::string B;
  std::vector<uint8_t> C;
};
BASE_GO_RECORD(Rec, A, B, C)
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view format(reinterpret_cast<const char*>(data), size);
  // Widths and precisions of up to a million are legal; keep runs quick by skipping them.
  int digits = 0;
  for (char c : format) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits >= 5) return 0;
  }
  Rec rec{-7, "r\xff", {1, 2}};
  std::string s =
      base::Sprintf(format, 42, "str", 2.5, -1e300, rec, base::Error::New("e"), base::Error(),
                    base::Duration::Microseconds(1500), std::vector<int>{1, 2}, uint8_t{7}, 0.1f);
  if (format.find('%') == std::string_view::npos) {
    std::string want(format);
    want +=
        "%!(EXTRA int=42, string=str, float64=2.5, float64=-1e+300, Rec={-7 r\xff [1 2]}, "
        "*errors.errorString=e, <nil>, time.Duration=1.5ms, []int=[1 2], "
        "uint8=7, float32=0.1)";
    if (s != want) std::abort();
  }
  (void)base::Sprintf(format);
  (void)base::Errorf(format, base::Error::New("x"), 3);
  return 0;
}
