// Where this library's warnings go (weak settings in force): the process logger at warning
// level, unless a test installs its own sink with SetWarningLogger.
#pragma once

#include <string>

namespace quic::crypto {

using WarningLogger = void (*)(const std::string& line);
void SetWarningLogger(WarningLogger f);
void LogWarning(const std::string& line);

}  // namespace quic::crypto
