// wirecheck subcommands register themselves here; each lives in its own file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wirecheck {

// Runs with the arguments after the subcommand's name; returns the exit status. Errors print
// one line on stderr and return 1.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Registration {
  Registration(const char* name, const char* usage, CommandFn fn);
};

// Value of "--name V" in args, or `def`; "--name" alone counts as a flag ("1").
std::string Flag(const std::vector<std::string>& args, const std::string& name,
                 const std::string& def = "");
bool HasFlag(const std::vector<std::string>& args, const std::string& name);
// Arguments that are neither flags nor flag values.
std::vector<std::string> Positional(const std::vector<std::string>& args,
                                    const std::vector<std::string>& flags_with_values);
// Prints "wirecheck: <msg>" on stderr and returns 1.
int Fail(const std::string& msg);

}  // namespace wirecheck
