/*
 * Decides whether to keep or change the version once the peer's offer is known.
 */
#include "quic/version_negotiation.h"

#include "quic/qerr/errors.h"

namespace quic {

VersionChoice ChooseVersionAfterNegotiation(const std::vector<protocol::VersionNumber>& ours,
                                            protocol::VersionNumber current,
                                            const std::vector<protocol::VersionNumber>& offered) {
  VersionChoice c;
  // An offer that includes the current version changes nothing.
  if (protocol::IsSupportedVersion(offered, current)) return c;
  c.change = true;
  c.version = protocol::ChooseSupportedVersion(ours, offered);
  // change stays true here, so check err before using version.
  if (c.version == protocol::VersionUnsupported) c.err = qerr::CodeError(qerr::InvalidVersion);
  return c;
}

}  // namespace quic
