/*
 * Checks Interfaces() on the running host against the JSON of the ip tool: index, name, flags and
 * addresses.
 */
#include "base/net/interfaces.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include "quic/test_tools/oracle.h"

namespace base::net {
namespace {

// A command that cannot be started gives the same empty string as one that prints nothing; the
// test's ASSERT_FALSE stops on both before the JSON is parsed.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The kernel's own view, through iproute2, is the reference.
TEST(InterfacesTest, MatchIproute) {
  REQUIRE_PROGRAM("ip");
  std::string text = RunCommand("ip -j addr show 2>/dev/null");
  ASSERT_FALSE(text.empty()) << "ip -j addr show printed nothing";
  auto want = nlohmann::json::parse(text);
  auto got = Interfaces();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), want.size());
  // Pairs entries by position, which needs both lists in index order; the size check above keeps
  // both lookups in range.
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const Interface& g = (*got)[i];
    EXPECT_EQ(g.name, w["ifname"].get<std::string>());
    EXPECT_EQ(g.index, w["ifindex"].get<int>());
    bool up = false, loopback = false;
    for (const auto& f : w["flags"]) {
      up = up || f == "UP";
      loopback = loopback || f == "LOOPBACK";
    }
    EXPECT_EQ(g.up, up) << g.name;
    EXPECT_EQ(g.loopback, loopback) << g.name;
    std::vector<std::string> wantAddrs, gotAddrs;
    for (const auto& a : w["addr_info"]) {
      std::string local = a["local"].get<std::string>();
      auto ip = IP::Parse(local);
      ASSERT_TRUE(ip.has_value()) << local;
      // The tool's address goes through the same parser and printer as ours, so a difference in
      // spelling alone cannot fail the test.
      wantAddrs.push_back(ip->String() + "/" + std::to_string(a["prefixlen"].get<int>()));
    }
    for (const auto& a : g.addrs) gotAddrs.push_back(a.String());
    // Order within an interface is not compared.
    std::sort(wantAddrs.begin(), wantAddrs.end());
    std::sort(gotAddrs.begin(), gotAddrs.end());
    EXPECT_EQ(gotAddrs, wantAddrs) << g.name;
  }
}

}  // namespace
}  // namespace base::net
