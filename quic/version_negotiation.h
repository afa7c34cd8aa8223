// The client's answer to a version negotiation packet: keep going, switch to the first of its
// own versions the server lists, or give up with InvalidVersion.
#pragma once

#include <vector>

#include "base/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

struct VersionChoice {
  bool change = false;  // false: the server lists the current version, nothing happens
  protocol::VersionNumber version = 0;
  base::Error err;  // no common version
};

VersionChoice ChooseVersionAfterNegotiation(const std::vector<protocol::VersionNumber>& ours,
                                            protocol::VersionNumber current,
                                            const std::vector<protocol::VersionNumber>& offered);

}  // namespace quic
