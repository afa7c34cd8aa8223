// Call-site macros of the process logger: LOG_INFO("[TCP] dial %s failed: %v", addr, err).
//
// Each checks the level before the message is formatted, so a disabled per-packet line costs
// one atomic load; the arguments are not evaluated then. The entry carries the base name of
// the calling file and its line. LOG_FATAL ends the process with status 1 after the line is
// written, LOG_PANIC aborts it; neither returns.
#pragma once

#include "base/format.h"
#include "base/logger.h"

#define BASE_LOG_AT_(level, ...)                                                   \
  do {                                                                             \
    ::base::Logger& base_logger_ = ::base::ProcessLogger();                        \
    if (base_logger_.Enabled(level)) {                                             \
      base_logger_.Write(level, __FILE__, __LINE__, ::base::Sprintf(__VA_ARGS__)); \
    }                                                                              \
  } while (0)

#define LOG_PANIC(...) ::base::LogPanic(__FILE__, __LINE__, ::base::Sprintf(__VA_ARGS__))
#define LOG_FATAL(...) ::base::LogFatal(__FILE__, __LINE__, ::base::Sprintf(__VA_ARGS__))
#define LOG_ERROR(...) BASE_LOG_AT_(::base::LogLevel::kError, __VA_ARGS__)
#define LOG_WARN(...) BASE_LOG_AT_(::base::LogLevel::kWarning, __VA_ARGS__)
#define LOG_INFO(...) BASE_LOG_AT_(::base::LogLevel::kInfo, __VA_ARGS__)
#define LOG_DEBUG(...) BASE_LOG_AT_(::base::LogLevel::kDebug, __VA_ARGS__)
#define LOG_TRACE(...) BASE_LOG_AT_(::base::LogLevel::kTrace, __VA_ARGS__)

// True when the process logger admits the level; for work done only to build a line.
#define LOG_ENABLED(level) (::base::ProcessLogger().Enabled(::base::LogLevel::level))
