#include "quic/path_manager.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

base::net::UDPAddr Addr(const char* text) { return *base::net::UDPAddr::Parse(text); }

TEST(PathManager, VanishedLocalAddressIsAnExactIPMatch) {
  struct Case {
    const char* path;
    std::vector<const char*> current;
    bool stays;
  } cases[] = {
      // 10.0.0.1 is a substring of 10.0.0.12 but another address.
      {"10.0.0.12:5000", {"10.0.0.1:6000"}, false},
      {"10.0.0.12:5000", {"10.0.0.1:6000", "10.0.0.12:7000"}, true},
      {"10.0.0.1:5000", {"10.0.0.12:6000", "110.0.0.1:1"}, false},
      {"10.0.0.1:5000", {"[::ffff:10.0.0.1]:9"}, true},  // the mapped form is the same IP
      {"10.0.0.1:5000", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<base::net::UDPAddr> cur;
    for (const char* a : c.current) cur.push_back(Addr(a));
    EXPECT_EQ(LocalAddressStillPresent(Addr(c.path), cur), c.stays) << c.path;
  }
}

TEST(PathManager, WeightsAreFloatsByConfiguredOrResolvedText) {
  const std::map<std::string, float> w{{"gw.test:443", 0.5f}, {"198.18.1.1:443", 1.9f}};
  EXPECT_FLOAT_EQ(RemoteAddrWeight(w, "gw.test:443", Addr("198.18.1.1:443")), 0.5f);
  EXPECT_FLOAT_EQ(RemoteAddrWeight(w, "198.18.1.1:443", Addr("198.18.1.1:443")), 1.9f);
  EXPECT_FLOAT_EQ(RemoteAddrWeight(w, "other:443", Addr("198.18.1.1:443")), 1.9f);
  EXPECT_FLOAT_EQ(RemoteAddrWeight(w, "other:443", Addr("198.18.2.1:443")), 1.0f);

  const auto ms = [](int64_t n) { return base::Duration::Milliseconds(n); };
  // P 40 ms × 1.9 against Q 50 ms × 0.9: 76 ms is not below 45 ms (a whole-number weight made
  // Q's 0 and blocked every member); 40 ms × 0.9 against 50 ms × 1.9 wins.
  EXPECT_NEAR(static_cast<double>(WeightedRTT(ms(40), 1.9f).Nanos()), 76e6, 10);
  EXPECT_NEAR(static_cast<double>(WeightedRTT(ms(50), 0.9f).Nanos()), 45e6, 10);
  EXPECT_GT(WeightedRTT(ms(50), 0.9f).Nanos(), 0);
  EXPECT_LT(WeightedRTT(ms(40), 0.9f), WeightedRTT(ms(50), 1.9f));
  EXPECT_EQ(WeightedRTT(ms(40), 0.0f).Nanos(), 0);
  EXPECT_EQ(WeightedRTT(ms(40), -1.0f).Nanos(), 0);
  EXPECT_EQ(WeightedRTT(base::Duration::Seconds(1 << 30), 1e30f).Nanos(),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace quic
