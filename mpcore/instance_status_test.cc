/*
 * Checks StatusText in three ways: against Python's json.dumps of the same object, against literal
 * strings that pin the layout, and with an interface name that JSON cannot carry. The comparison
 * runs Python through PythonStatusText, while the literal cases need no outside process.
 */
#include "mpcore/instance_status.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "quic/test_tools/oracle.h"

namespace corvane::core {
namespace {

using quic::test_tools::OracleKind;

// The reference text: Python's json.dumps with a tab indent, of the object given as JSON.
std::string PythonStatusText(const std::string& objJson) {
  // The object goes in through stdin, so its quotes need no escaping on the command line.
  // OrderedDict keeps the keys in the order given, which the text comparison depends on.
  quic::test_tools::ProcessOptions opts;
  opts.input = objJson;
  auto r = quic::test_tools::RunProcess(
      {quic::test_tools::OraclePath(OracleKind::kPython), "-c",
       "import json,sys,collections\n"
       "o=json.loads(sys.stdin.read(),object_pairs_hook=collections.OrderedDict)\n"
       "sys.stdout.write(json.dumps(o,indent='\\t'))\n"},
      opts);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST(InstanceStatus, MatchesPythonTabIndentedJson) {
  REQUIRE_ORACLE(OracleKind::kPython);
  quic::Config withIfaces;
  withIfaces.AggregatedIfaces["eth0"].Priority = 64;
  withIfaces.CongestionControl = "bbr";
  // A config that is present but sets neither value must lose the same keys as a null one.
  const quic::Config bare;
  struct Case {
    const char* name;
    bool ready;
    const quic::Config* quic;
    uint64_t cid;
    const char* obj;
  } cases[] = {
      {"the example", false, &withIfaces, 0,
       R"({"ready":false,"Gateway":"10.0.0.1:443","GatewayList":"10.0.0.1:443,10.0.0.2:443",)"
       R"("Interfaces":["eth0:64"],"CongestionAlgo":"bbr","CID":"0"})"},
      {"no interfaces, no congestion name", true, &bare, 0xab12,
       R"({"ready":true,"Gateway":"10.0.0.1:443","GatewayList":"10.0.0.1:443,10.0.0.2:443",)"
       R"("CID":"ab12"})"},
      {"no QUIC settings", false, nullptr, 0,
       R"({"ready":false,"Gateway":"10.0.0.1:443","GatewayList":"10.0.0.1:443,10.0.0.2:443",)"
       R"("CID":"0"})"},
  };
  // The gateways are the same for each case: the first is "Gateway", and both joined by a comma
  // are "GatewayList".
  for (const auto& c : cases) {
    const std::string got = StatusText(c.ready, {"10.0.0.1:443", "10.0.0.2:443"}, c.quic, c.cid);
    EXPECT_EQ(got, PythonStatusText(c.obj)) << c.name;
  }
}

TEST(InstanceStatus, ExampleLayout) {
  quic::Config q;
  q.AggregatedIfaces["eth0"].Priority = 64;
  q.CongestionControl = "bbr";
  EXPECT_EQ(StatusText(false, {"10.0.0.1:443", "10.0.0.2:443"}, &q, 0),
            "{\n\t\"ready\": false,\n\t\"Gateway\": \"10.0.0.1:443\",\n"
            "\t\"GatewayList\": \"10.0.0.1:443,10.0.0.2:443\",\n\t\"Interfaces\": [\n"
            "\t\t\"eth0:64\"\n\t],\n\t\"CongestionAlgo\": \"bbr\",\n\t\"CID\": \"0\"\n}");
  // With no gateways and a null config, just "ready" and "CID" remain.
  EXPECT_EQ(StatusText(true, {}, nullptr, 0), "{\n\t\"ready\": true,\n\t\"CID\": \"0\"\n}");
}

TEST(InstanceStatus, UnencodableTextIsLoggedAndReturned) {
  base::LogCapture logs;
  quic::Config q;
  // The byte 0xff cannot occur in UTF-8, so the dump has to throw.
  q.AggregatedIfaces["\xff"].Priority = 1;
  const std::string got = StatusText(true, {"10.0.0.1:443"}, &q, 0);
  EXPECT_NE(got.find("invalid UTF-8"), std::string::npos) << got;
  auto msgs = logs.Messages(base::LogLevel::kError);
  ASSERT_EQ(msgs.size(), 1u);
  // The one error line must carry the very text the caller got back.
  EXPECT_EQ(msgs[0], "failed to marshal config " + got);
}

}  // namespace
}  // namespace corvane::core
