// A decimal signed 16-bit number as the interface lists write priorities.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvane::accstart {

// Optional sign and decimal digits only. On "value out of range" `out` holds the nearest bound;
// on "invalid syntax" it holds 0. The errors read "strconv.ParseInt: parsing "x": ...".
base::Error ParseInt16(std::string_view text, int16_t& out);

}  // namespace corvane::accstart
