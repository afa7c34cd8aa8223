// The one way credentials reach a log line or a monitoring report: masked.
#pragma once

#include <string>
#include <string_view>

namespace corvane::utils {

// "" stays "" (so an unset credential still reads as unset); anything else becomes a fixed
// mask that tells nothing of the value, its length included.
std::string Mask(std::string_view secret);

}  // namespace corvane::utils
