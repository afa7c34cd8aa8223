#include "quic/internal/crypto/crypto_log.h"

#include <atomic>
#include <cstdio>

namespace quic::crypto {

namespace {
void StderrLogger(const std::string& line) { std::fprintf(stderr, "WARN %s\n", line.c_str()); }
std::atomic<WarningLogger> g_logger{&StderrLogger};
}  // namespace

void SetWarningLogger(WarningLogger f) { g_logger.store(f ? f : &StderrLogger); }

void LogWarning(const std::string& line) { g_logger.load()(line); }

}  // namespace quic::crypto
