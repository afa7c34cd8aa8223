// The client's version text: "V0.1 [<revision>; <build time>]", the revision and the UTC build
// time being fixed when the program is built.
#pragma once

#include <string>

namespace corvane::cmd {

std::string VersionText();

}  // namespace corvane::cmd
