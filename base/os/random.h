// Bytes from the kernel's random source, for identifiers that must not repeat across runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace base::os {

// Fills p[0..n) or fails with "getrandom: <reason>".
Error RandomBytes(uint8_t* p, size_t n);

}  // namespace base::os
