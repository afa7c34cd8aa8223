/*
 * Dials that cannot start: an empty address list and an address without a port must each give an
 * error that names the cause, not a client.
 */
#include "quic/client.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(ClientTest, DialWithoutAddressesFails) {
  auto r = DialMultiAddrs({}, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "DialMultiAddrs: no gateway address given");
}

TEST(ClientTest, UnresolvableAddressFailsBeforeAnySocket) {
  auto r = DialMultiAddrs({"no-port-here"}, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("missing port"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace quic
