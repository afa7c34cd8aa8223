/*
 * Runs a table of offered version lists through ChooseVersionAfterNegotiation, with the own list
 * and current version 512 fixed, and checks each result.
 */
#include "quic/version_negotiation.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(VersionNegotiationTest, Choices) {
  const std::vector<protocol::VersionNumber> ours = {512, 39, 38, 37};
  struct Case {
    std::vector<protocol::VersionNumber> offered;
    bool change;
    protocol::VersionNumber version;
    std::string err;
  };
  const Case cases[] = {
      {{39, 512}, false, 0, ""},  // lists the current version
      {{39}, true, 39, ""},
      {{37, 38}, true, 38, ""},  // our order, not theirs
      {{36, 35}, true, protocol::VersionUnsupported, "InvalidVersion"},
      {{}, true, protocol::VersionUnsupported, "InvalidVersion"},
  };
  for (const auto& c : cases) {
    VersionChoice v = ChooseVersionAfterNegotiation(ours, 512, c.offered);
    EXPECT_EQ(v.change, c.change);
    // The 0 in the first row is a filler, never compared. A failed choice also expects change to
    // be true, so change alone doesn't mean a common version was found.
    if (v.change) {
      EXPECT_EQ(v.version, c.version);
    }
    EXPECT_EQ(v.err.Text(), c.err);
    if (v.err) {
      EXPECT_EQ(v.err.Code(), 20u);
    }
  }
}

}  // namespace
}  // namespace quic
