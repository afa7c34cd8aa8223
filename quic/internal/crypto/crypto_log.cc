#include "quic/internal/crypto/crypto_log.h"

#include <atomic>
#include <cstdio>

#include "base/log.h"

namespace quic::crypto {

namespace {
void ProcessLogger(const std::string& line) { LOG_WARN("%s", line); }
std::atomic<WarningLogger> g_logger{&ProcessLogger};
}  // namespace

void SetWarningLogger(WarningLogger f) { g_logger.store(f ? f : &ProcessLogger); }

void LogWarning(const std::string& line) { g_logger.load()(line); }

}  // namespace quic::crypto
