/*
 * Runs the handler against a dialer that records each flow and then refuses it, so no socket is
 * opened. Four targets cover IPv4, IPv6 and domain names over TCP and UDP. Each case checks the
 * error that came back, then the single record and the context that reached the dialer.
 */
#include "mpcore/socks5_handler.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// Keeps the flow records it is asked to dial.
class MetadataRecordingDialer final : public FlowDialer {
 public:
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const base::ContextPtr& ctx,
                                                      rule::Metadata m) override {
    seen.push_back(m);
    ctxs.push_back(ctx);
    // Worded differently from the UDP refusal, so the error text shows which of the two methods
    // the handler called.
    return base::Error::New("tcp refused");
  }
  base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(const base::ContextPtr& ctx,
                                                               rule::Metadata m) override {
    seen.push_back(m);
    ctxs.push_back(ctx);
    return base::Error::New("udp refused");
  }
  std::vector<rule::Metadata> seen;
  std::vector<base::ContextPtr> ctxs;
};

TEST(Socks5Handler, BuildsTheFlowRecord) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto dialer = std::make_shared<MetadataRecordingDialer>();
  Socks5Handler h(ctx, dialer);
  const base::net::UDPAddr client{base::net::IP::V4(127, 0, 0, 5), 40000, {}};
  struct Case {
    // Serves as input and as the expected DestinationAddress(), so it must be in the form that
    // method prints, brackets around an IPv6 address included.
    std::string target;
    bool udp;
    uint8_t type;
    base::Bytes dst;
    uint16_t port;
  } cases[] = {
      {"192.0.2.10:443", false, rule::AddrTypeIPv4, {192, 0, 2, 10}, 443},
      {"example.test:80", false, rule::AddrTypeDomain,
       base::Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't'}, 80},
      {"[2001:db8::1]:53", true, rule::AddrTypeIPv6,
       base::Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53},
      {"a.io:5353", true, rule::AddrTypeDomain, base::Bytes{'a', '.', 'i', 'o'}, 5353},
  };
  for (const auto& c : cases) {
    auto target = socks5::ParseAddr(c.target);
    ASSERT_TRUE(target) << c.target;
    // Makes the size check below count this case alone. The contexts are not cleared, which is why
    // the last one is compared.
    dialer->seen.clear();
    if (c.udp) {
      auto r = h.DialUDP(client, *target);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "udp refused");
    } else {
      auto r = h.Dial(client, *target);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "tcp refused");
    }
    ASSERT_EQ(dialer->seen.size(), 1u);
    const rule::Metadata& m = dialer->seen[0];
    // FlowMetadata does not set Type, so this pins the default of a fresh record.
    EXPECT_EQ(m.Type, rule::NativeRuleType::kUser) << c.target;
    EXPECT_EQ(m.DstType, c.type) << c.target;
    EXPECT_EQ(m.DstIP, c.dst) << c.target;
    EXPECT_EQ(m.DstPort, c.port) << c.target;
    EXPECT_EQ(m.SrcIP, (base::Bytes{127, 0, 0, 5})) << c.target;
    EXPECT_EQ(m.SrcPort, 40000) << c.target;
    EXPECT_EQ(m.Protocol, c.udp ? rule::IPProtoUDP : rule::IPProtoTCP) << c.target;
    EXPECT_EQ(m.DestinationAddress(), c.target);
    EXPECT_EQ(dialer->ctxs.back(), ctx);
  }
}

}  // namespace
}  // namespace corvane::core
