// Go's time.ParseDuration: a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("300ms", "-1.5h", "2h45m"). Units: ns, us, µs (U+00B5 or U+03BC), ms,
// s, m, h. A unit is required except for "0". Out-of-range values are errors, not clamped.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace base {

// Errors carry Go's texts: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base
