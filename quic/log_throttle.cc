/*
 * Turns a held-back count into a suffix with its own leading space.
 */
#include "quic/log_throttle.h"

#include "base/format.h"

namespace quic {

std::string HeldBackText(uint64_t held) {
  return held == 0 ? std::string() : base::Sprintf(" (%d more since the last line)", held);
}

}  // namespace quic
