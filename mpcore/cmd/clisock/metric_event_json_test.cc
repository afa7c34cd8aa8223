/*
 * Checks the two metric event decoders in two ways: against fixed expected fields and error texts,
 * and line by line against a Go program given the same inputs. A decoded record is first turned
 * into one line of text, so a single string comparison covers all its fields. The fixed cases also
 * pin the exact wording of errors, while the Go comparison reduces each refusal to "ERR".
 */
#include "mpcore/cmd/clisock/metric_event_json.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "quic/test_tools/oracle.h"

namespace corvane::clisock {
namespace {

// Brackets around the strings make an empty one visible, as in "0 false 0 false [] [] []". The Go
// program has to print this same layout after "OK ", because the last test compares whole lines.
std::string EventJSONAcc(const speedtest::MetricAccEvent& e) {
  return base::Sprintf("%d %t %d %t [%s] [%s] [%s]", e.Mode, e.Status, e.NetworkType,
                       e.EnableSocksProxy, e.SocksProxyServer, e.SocksUser, e.SocksPass);
}

struct EventJSONCase {
  std::string text;
  std::string want;  // the decoded fields, or "ERR <error>"
};

// The expected text starts with "ERR " for a refusal, so success and failure share one column. The
// two limits of Mode show in 2147483647, which is taken, and 2147483648, which is refused. 1.0 is
// refused as well, although its value is whole, because the spelling decides.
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
    // A fresh record for each case: a key that the text leaves out must show its zero value, not
    // what the case before it decoded.
    speedtest::MetricAccEvent e;
    base::Error err = DecodeMetricAccEvent(c.text, e);
    EXPECT_EQ(err ? "ERR " + err.Text() : EventJSONAcc(e), c.want);
  }
}

// The first text names its keys in other letter cases than the fields (ismaster, IFNAME,
// networktype) and must still fill all five.
TEST(DecodeMetricPhyEvent, TableAndNothingFilledOnError) {
  speedtest::MetricPhyEvent e;
  ASSERT_FALSE(DecodeMetricPhyEvent(
      R"({"ismaster":true,"IFNAME":"wlan0","Status":true,"IP":"10.1.1.1","networktype":4})", e));
  EXPECT_EQ(base::Sprintf("%+v", e),
            "{IsMaster:true IfName:wlan0 Status:true Ip:10.1.1.1 NetworkType:4}");
  // The copy holds the good record. The next text has a valid IfName ahead of the bad NetworkType,
  // so a decoder that wrote fields as it met them would leave "eth1" where "wlan0" has to stay.
  speedtest::MetricPhyEvent kept = e;
  base::Error err = DecodeMetricPhyEvent(R"({"IfName":"eth1","NetworkType":"4"})", e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cannot decode string into field MetricPhyEvent.NetworkType of type int");
  EXPECT_EQ(base::Sprintf("%+v", e), base::Sprintf("%+v", kept));
}

// Go's encoding/json decides the same inputs the same way (errors by outcome, not by text).
TEST(DecodeMetricEvents, AgreeWithGoDecoder) {
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  // Each entry is the record kind, one space and the JSON text. An entry must not contain a line
  // feed, since the entries are joined with line feeds and the answers are matched to them by
  // position.
  const std::vector<std::string> lines = {
      R"(acc {})",
      R"(acc null)",
      R"(acc {"Mode":3,"Status":true,"NetworkType":2,"EnableSocksProxy":true,"SocksProxyServer":"h:1","SocksUser":"u","SocksPass":"p"})",
      R"(acc {"mode":1,"STATUS":true,"sOcKsPaSs":"x"})",
      R"(acc {"Mode":1,"mode":2})",
      R"(acc {"mode":2,"Mode":1})",
      R"(acc {"Mode":4})",
      R"(acc {"Mode":null,"Status":null,"SocksUser":null})",
      R"(acc {"Mode":-0,"NetworkType":-7})",
      R"(acc {"Mode":2147483647})",
      R"(acc {"Mode":2147483648})",
      R"(acc {"Mode":-2147483649})",
      R"(acc {"Mode":1.5})",
      R"(acc {"Mode":1.0})",
      R"(acc {"Mode":1e2})",
      R"(acc {"Mode":"1"})",
      R"(acc {"Status":1})",
      R"(acc {"Status":"true"})",
      R"(acc {"SocksPass":5})",
      R"(acc {"SocksPass":["a"]})",
      R"(acc {"Other":{"a":[1,{"b":null}]},"x":1.5,"y":"z","Mode":6})",
      R"(acc [])",
      R"(acc "text")",
      R"(acc 5)",
      R"(acc {"Mode":1} x)",
      R"(acc {"Mode":1,})",
      R"(acc {"Mode":01})",
      R"(acc {"SocksPass":"a"b\cé"})",
      R"(acc   {"Mode" : 2 }  )",
      R"(phy {"isMaster":true,"ifname":"eth0","status":true,"IP":"10.0.0.2","networktype":1})",
      R"(phy {"IfName":"a","ifname":"b"})",
      R"(phy {"IsMaster":"yes"})",
      R"(phy {"NetworkType":2.5})",
      R"(phy {"Ip":null,"Unknown":true})",
  };
  std::string input, want;
  for (const std::string& l : lines) {
    input += l + "\n";
    // Only the first space separates. The entry with three spaces after "acc" therefore gives a
    // text that still begins with two, and the decoder gets to see leading and trailing white
    // space.
    const size_t sp = l.find(' ');
    const std::string kind = l.substr(0, sp), text = l.substr(sp + 1);
    if (kind == "acc") {
      speedtest::MetricAccEvent e;
      // The returned error counts as true on failure, so the first branch is the refusal. The
      // record is read only after the decoder has succeeded.
      want += DecodeMetricAccEvent(text, e) ? "ERR\n" : "OK " + EventJSONAcc(e) + "\n";
    } else {
      // Every kind other than "acc" lands here and is decoded as a phy event, so a third kind
      // would need a branch of its own.
      speedtest::MetricPhyEvent e;
      want += DecodeMetricPhyEvent(text, e)
                  ? "ERR\n"
                  : base::Sprintf("OK %t [%s] %t [%s] %d\n", e.IsMaster, e.IfName, e.Status, e.Ip,
                                  e.NetworkType);
    }
  }
  quic::test_tools::ProcessOptions o;
  o.input = input;
  auto r = quic::test_tools::RunGo("tests/go/cliev/main.go", {}, o);
  ASSERT_TRUE(r.ok()) << r.err;
  const auto got = r.Lines();
  std::vector<std::string> ours;
  size_t start = 0;
  // Each answer ends with a line feed, so the search finds one on each round and the loop ends
  // exactly at the end of the text. For "ERR\nOK x\n" it cuts at 3 and 8, and start moves from 0
  // to 4 to 9.
  while (start < want.size()) {
    const size_t lf = want.find('\n', start);
    ours.push_back(want.substr(start, lf - start));
    start = lf + 1;
  }
  // Checked before the loop indexes got: a Go program that printed too few lines would be read
  // past its end, and one line too many would shift the pairs.
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(ours[i], got[i]) << lines[i];
}

}  // namespace
}  // namespace corvane::clisock
