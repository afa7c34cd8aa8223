// Where this library's warnings go (weak settings in force). The process logger installs
// itself with SetWarningLogger; until then lines go to stderr.
#pragma once

#include <string>

namespace quic::crypto {

using WarningLogger = void (*)(const std::string& line);
void SetWarningLogger(WarningLogger f);
void LogWarning(const std::string& line);

}  // namespace quic::crypto
