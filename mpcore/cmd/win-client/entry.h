// The program entry: command line, logging, the two JSON files, the version, then the core
// start. Separate from main() so tests can drive the parsing part.
#pragma once

#include <span>
#include <string>

#include "mpcore/cmd/client_config.h"
#include "mpcore/cmd/win-client/client_flags.h"

namespace corvane::cmd {

struct ParsedCommandLine {
  int exitCode = -1;   // -1: go on; otherwise end the process with it
  std::string stderrText;  // what to print on standard error first
  ClientConfig config;
  EntryOptions entry;
};

// Parses the arguments (without the program name) as Go's flag package would.
ParsedCommandLine ParseCommandLine(const std::string& program, std::span<const std::string> args,
                                   bool profiling);

// The whole entry sequence; returns the process status.
int RunEntry(int argc, char** argv);

}  // namespace corvane::cmd
