// The two optional JSON files of the command line. Failures are logged and leave the field
// empty; start-up goes on.
#pragma once

#include <string>

#include "mpcore/cmd/client_config.h"

namespace corvane::cmd {

// The file's text, unchanged, when it parses as a JSON object; "" otherwise.
std::string ReadExtendedConfig(const std::string& path);

// Every member of the file's JSON object, name -> the member's object text. A member that is
// not an object (or null) fails the whole file, as decoding into a record table does.
MetricConfigTable ReadMetricConfig(const std::string& path);
// The same for the file's text.
MetricConfigTable ParseMetricConfig(const std::string& text);

}  // namespace corvane::cmd
