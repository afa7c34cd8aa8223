#include "mpcore/cmd/clisock/metric_event_json.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvane::clisock {
namespace {

std::string EventJSONAcc(const speedtest::MetricAccEvent& e) {
  return base::Sprintf("%d %t %d %t [%s] [%s] [%s]", e.Mode, e.Status, e.NetworkType,
                       e.EnableSocksProxy, e.SocksProxyServer, e.SocksUser, e.SocksPass);
}

struct EventJSONCase {
  std::string text;
  std::string want;  // the decoded fields, or "ERR <error>"
};

TEST(DecodeMetricAccEvent, Table) {
  const EventJSONCase cases[] = {
      {R"({})", "0 false 0 false [] [] []"},
      {R"({"Mode":3,"Status":true,"NetworkType":2,"EnableSocksProxy":true,
           "SocksProxyServer":"127.0.0.1:1080","SocksUser":"u","SocksPass":"p"})",
       "3 true 2 true [127.0.0.1:1080] [u] [p]"},
      // Letter case of keys does not matter; an exact key is preferred only as the Go decoder
      // does, by order: the later key wins.
      {R"({"mode":1,"STATUS":true,"socksproxyserver":"s"})", "1 true 0 false [s] [] []"},
      {R"({"Mode":1,"mode":2})", "2 false 0 false [] [] []"},
      {R"({"mode":2,"Mode":1})", "1 false 0 false [] [] []"},
      {R"({"Mode":null,"Other":{"deep":[1,2]},"x":"y"})", "0 false 0 false [] [] []"},
      {R"({"Mode":-4})", "-4 false 0 false [] [] []"},
      {R"({"Mode":2147483647})", "2147483647 false 0 false [] [] []"},
      {R"({"Mode":2147483648})",
       "ERR number out of range for field MetricAccEvent.Mode of type int"},
      {R"({"Mode":1.5})",
       "ERR cannot decode number with a fraction or exponent into field MetricAccEvent.Mode of "
       "type int"},
      {R"({"Mode":1.0})",
       "ERR cannot decode number with a fraction or exponent into field MetricAccEvent.Mode of "
       "type int"},
      {R"({"Mode":"Bonding"})",
       "ERR cannot decode string into field MetricAccEvent.Mode of type int"},
      {R"({"Status":"true"})",
       "ERR cannot decode string into field MetricAccEvent.Status of type bool"},
      {R"({"SocksPass":12345})",
       "ERR cannot decode number into field MetricAccEvent.SocksPass of type string"},
      {R"([])", "ERR cannot decode array into a MetricAccEvent record"},
      {R"("x")", "ERR cannot decode string into a MetricAccEvent record"},
      {R"({"Mode":1} trailing)", "ERR invalid JSON"},
      {R"({"SocksPass":"secret")", "ERR invalid JSON"},
      {std::string(200, '[') + std::string(200, ']'), "ERR invalid JSON: nested too deep"},
  };
  for (const EventJSONCase& c : cases) {
    SCOPED_TRACE(c.text);
    speedtest::MetricAccEvent e;
    base::Error err = DecodeMetricAccEvent(c.text, e);
    EXPECT_EQ(err ? "ERR " + err.Text() : EventJSONAcc(e), c.want);
  }
}

TEST(DecodeMetricPhyEvent, TableAndNothingFilledOnError) {
  speedtest::MetricPhyEvent e;
  ASSERT_FALSE(DecodeMetricPhyEvent(
      R"({"ismaster":true,"IFNAME":"wlan0","Status":true,"IP":"10.1.1.1","networktype":4})", e));
  EXPECT_EQ(base::Sprintf("%+v", e),
            "{IsMaster:true IfName:wlan0 Status:true Ip:10.1.1.1 NetworkType:4}");
  speedtest::MetricPhyEvent kept = e;
  base::Error err = DecodeMetricPhyEvent(R"({"IfName":"eth1","NetworkType":"4"})", e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot decode string into field MetricPhyEvent.NetworkType of type int");
  EXPECT_EQ(base::Sprintf("%+v", e), base::Sprintf("%+v", kept));
}

}  // namespace
}  // namespace corvane::clisock
