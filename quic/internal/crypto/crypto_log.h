// Where this library's warnings go (weak settings in force): the process logger at warning
// level.
#pragma once

#include <string>

namespace quic::crypto {

void LogWarning(const std::string& line);

}  // namespace quic::crypto
