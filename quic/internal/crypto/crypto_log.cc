/*
 * Sends warnings to the process logger as an argument, not as the format string.
 */
#include "quic/internal/crypto/crypto_log.h"

#include "base/log.h"

namespace quic::crypto {

void LogWarning(const std::string& line) { LOG_WARN("%s", line); }

}  // namespace quic::crypto
