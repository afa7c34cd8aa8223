// Printable non-ASCII code points, as sorted inclusive ranges.
#pragma once

#include <cstddef>

namespace base::fmt_internal {

struct PrintRange {
  char32_t lo;
  char32_t hi;
};
extern const PrintRange kPrintRanges[];
extern const size_t kPrintRangeCount;

}  // namespace base::fmt_internal
