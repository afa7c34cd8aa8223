#include "quic/path_manager.h"

#include <gtest/gtest.h>

#include <set>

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

TEST(PathManager, WeightsOfHostNamesReachThePathsToTheirAddresses) {
  const std::map<std::string, float> w{{"gw.test:443", 0.5f},        {"198.18.1.1:443", 1.9f},
                                       {"gw-b.test:443", 0.25f},     {"broken.test:443", 3.0f},
                                       {"[2001:db8::1]:443", 0.7f}, {"gw-c.test:443", 0.125f}};
  // A stand-in resolver: the names, and the numeric texts as they read.
  const std::map<std::string, std::string, std::less<>> names{{"gw.test:443", "198.18.1.1:443"},
                                                              {"gw-b.test:443", "198.18.2.2:443"},
                                                              {"gw-c.test:443", "198.18.2.2:443"}};
  const AddrResolver resolve = [&](std::string_view t) -> base::Result<base::net::UDPAddr> {
    if (auto it = names.find(t); it != names.end()) return Addr(it->second.c_str());
    auto a = base::net::UDPAddr::Parse(t);
    if (!a.ok()) return base::Error::New("no such host");
    return *a;
  };
  const auto texts = ConfiguredWeightTexts(w, resolve);
  struct Case {
    const char* remote;
    std::optional<float> want;
  } cases[] = {
      {"198.18.1.1:443", 0.5f},       // the text as configured comes before the resolved one
      {"198.18.2.2:443", 0.25f},      // two names for one address: the first in key order
      {"198.18.2.2:444", std::nullopt},
      {"[2001:db8::1]:443", 0.7f},
      {"198.18.3.3:443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WeightEntryForRemote(w, texts, Addr(c.remote)), c.want) << c.remote;
  }
  EXPECT_EQ(WeightEntryForRemote(w, {}, Addr("198.18.2.2:443")), std::nullopt)
      << "without the configured texts a host name's weight is never found";
}

TEST(PathManager, EachListenAddressIsAdvertisedOnce) {
  struct Case {
    std::vector<const char*> locals;
    std::vector<std::pair<int, const char*>> want;  // IP version, address
  } steps[] = {
      {{"127.0.0.1:4433", "[::1]:4433", "0.0.0.0:4434", "[::]:4435"},
       {{4, "127.0.0.1:4433"}, {6, "[::1]:4433"}}},
      // Only what was not told before; the mapped form is an IPv4 address.
      {{"127.0.0.1:4433", "[::ffff:10.0.0.2]:4433", "127.0.0.1:4436"},
       {{4, "10.0.0.2:4433"}, {4, "127.0.0.1:4436"}}},
      {{"[::1]:4433", "10.0.0.2:4433"}, {}},
  };
  std::set<std::string> advertised;
  for (const auto& step : steps) {
    std::vector<base::net::UDPAddr> locals;
    for (const char* a : step.locals) locals.push_back(Addr(a));
    std::vector<std::pair<int, std::string>> got;
    for (auto& f : NewAdvertisements(locals, advertised)) {
      got.emplace_back(f.IPVersion, f.Addr.String());
      // What the peer reads back is the address announced.
      base::Bytes b;
      ASSERT_FALSE(f.Write(b, protocol::VersionTable.front()));
      base::ByteReader r(b);
      auto back = wire::ParseAddAddressFrame(r, protocol::VersionTable.front());
      ASSERT_TRUE(back.ok());
      EXPECT_TRUE(back->Addr.ip.Equal(f.Addr.ip) && back->Addr.port == f.Addr.port);
    }
    std::vector<std::pair<int, std::string>> want;
    for (const auto& [v, a] : step.want) want.emplace_back(v, a);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quic
