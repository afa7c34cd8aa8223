/*
 * Replaces non-empty text with six asterisks, whatever its length.
 */
#include "mpcore/utils/mask.h"

namespace corvane::utils {

std::string Mask(std::string_view secret) { return secret.empty() ? std::string() : "******"; }

}  // namespace corvane::utils
