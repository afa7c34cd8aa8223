/*
 * Joins the fixed version number with the build revision and build time.
 */
#include "mpcore/cmd/version.h"

#include "base/format.h"
#include "mpcore/cmd/build_info.h"

namespace corvane::cmd {

std::string VersionText() {
  return base::Sprintf("%s [%s; %s]", "V0.1", kBuildRevision, kBuildTime);
}

}  // namespace corvane::cmd
