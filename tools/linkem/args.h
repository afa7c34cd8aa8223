#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "tools/linkem/relay.h"

namespace linkem {

extern const char* const kUsage;

// Reads the command line (without the program name). Link options without a prefix set both
// directions; "--up-" and "--down-" set one.
base::Result<RelayConfig> ParseArgs(const std::vector<std::string>& args);

}  // namespace linkem
