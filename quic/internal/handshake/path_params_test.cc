/*
 * Checks the JSON form of the path settings, the option tags made from transport parameters and
 * the lenient reading of the extended config. Expected texts are written out in full, so a change
 * in member order, number format or error wording shows up here. The float test compares with
 * Node, run as a separate process, instead of with fixed strings.
 */
#include "quic/internal/handshake/path_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "quic/internal/handshake/extended_config.h"
#include "quic/internal/handshake/transport_parameters.h"
#include "quic/test_tools/oracle.h"

namespace quic::handshake {
namespace {

using base::Duration;

// The negative duration tells a test for exact zero from a test for "not positive": -5 ms must
// survive, while untouched fields get their defaults.
TEST(CheckPathParams, PopulateReplacesOnlyExactZeros) {
  CheckPathParams p;
  p.MaxRttThreshold = Duration::Milliseconds(-5);
  p.LossRate = 0.01;
  auto q = PopulateCheckPathConfig(p);
  EXPECT_EQ(q.MaxRttThreshold, Duration::Milliseconds(-5));
  EXPECT_EQ(q.LossRate, 0.01);
  EXPECT_EQ(q.MinRttFactor, 15);
  EXPECT_EQ(q.LatestRttFactor, 5);
  EXPECT_EQ(q.OuterCwndGain, 0);
  EXPECT_EQ(q.MaxRttDisableAggregation, Duration::Milliseconds(460));
  EXPECT_EQ(q.LatestRttSampleInterval, Duration::Seconds(3));
  EXPECT_EQ(q.MinWaitingWhenPathFailed, Duration::Milliseconds(500));
  EXPECT_EQ(q.MaxWaitingWhenPathFailed, Duration::Seconds(60));
}

TEST(CheckPathParams, JsonInDeclarationOrder) {
  auto j = MarshalCheckPathParams(PopulateCheckPathConfig({}));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            R"({"max_rtt_threshold":460000000,"min_rtt_factor":15,"latest_rtt_factor":5,)"
            R"("outer_cwnd_gain":0,"loss_rate":0.3,"max_rtt_disable_aggregation":460000000,)"
            R"("latest_rtt_sample_interval":3000000000,"min_waiting_when_path_failed":500000000,)"
            R"("max_waiting_when_path_failed":60000000000})");
  FastSwitchingParams f{Duration::Milliseconds(20), 1.125, true};
  EXPECT_EQ(*MarshalFastSwitchingParams(f),
            R"({"MinSwitchRTT":20000000,"SwitchTolerance":1.125,"DisableAutoSwitch":true})");
  // One float that JSON cannot hold fails the whole object, and the error text keeps its sign.
  f.SwitchTolerance = std::numeric_limits<double>::infinity();
  auto bad = MarshalFastSwitchingParams(f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: +Inf");
}

// The JSON number text must be what a JavaScript engine's JSON.stringify gives.
TEST(CheckPathParams, FloatTextMatchesNode) {
  // The values sit on both sides of the switches to exponent form (1e-7 and 1e-6, 1e20 and 1e21)
  // and at the smallest and largest positive doubles. 0.1 + 0.2 needs all 17 digits:
  // 0.30000000000000004.
  std::vector<double> values = {
      0,        15,     0.3,   1e-7,  1e-6,          0.000001234, 1e20,
      1e21,     1.5e21, -2.75, 1.125, 123456789.125, 5e-324,      1.7976931348623157e308,
      0.1 + 0.2};
  REQUIRE_ORACLE(test_tools::OracleKind::kNode);
  std::string js = "console.log(JSON.stringify([";
  for (size_t i = 0; i < values.size(); ++i) {
    char buf[64];
    // 17 significant digits identify a double exactly, so Node reads back the same value. Using
    // JsonFloat here would make the test lean on the code it checks.
    std::snprintf(buf, sizeof buf, "%.17g", values[i]);
    js += (i ? "," : "") + std::string(buf);
  }
  js += "]))";
  test_tools::ProcessResult r = test_tools::RunNode(js);
  ASSERT_TRUE(r.ok()) << r.err;
  // console.log ends its output with a newline, which must go before the comparison.
  std::string want = r.out;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  std::string got = "[";
  for (size_t i = 0; i < values.size(); ++i) got += (i ? "," : "") + *JsonFloat(values[i]);
  got += "]";
  EXPECT_EQ(got, want);
}

TEST(CheckPathParams, UnmarshalKeepsAbsentFieldsAndReportsWrongTypes) {
  CheckPathParams p = PopulateCheckPathConfig({});
  // The call reports the bad loss_rate, yet the valid min_rtt_factor from the same text is taken
  // and LossRate keeps its 0.3.
  base::Error e = UnmarshalCheckPathParams(R"({"loss_rate":"high","min_rtt_factor":3})", p);
  ASSERT_TRUE(e);
  EXPECT_EQ(p.MinRttFactor, 3);
  EXPECT_EQ(p.LossRate, 0.3);
  // 1.5 is a number, but durations take integers only. The array below is valid JSON but not an
  // object.
  EXPECT_TRUE(UnmarshalCheckPathParams(R"({"max_rtt_threshold":1.5})", p));
  EXPECT_TRUE(UnmarshalCheckPathParams("[1]", p));
  EXPECT_TRUE(UnmarshalCheckPathParams("", p));
}

// One parameter set runs through three stages: defaults, many fields set, then floats JSON cannot
// hold. Values set in one stage stay for the next.
TEST(TransportParameters, OptionTags) {
  TransportParameters t;
  TagMap tags;
  // A true error means failure, so ASSERT_FALSE is the success check.
  ASSERT_FALSE(AddOptionTags(t, tags));
  // Defaults: only the two JSON tags.
  EXPECT_EQ(tags.size(), 2u);
  EXPECT_TRUE(tags.count(MakeTag("CPTH")));
  EXPECT_TRUE(tags.count(MakeTag("FSWC")));

  // 100 is FastSwitchingCheckLatestRTT, whose wire name has a hyphen that the constant lacks.
  t.SchRunMode = 100;
  t.DelayFactor = 0.125f;
  t.JitterDelay = 5;
  t.TimeReorderingFraction = 1.25;
  t.MinDelayUntilLost = Duration::Milliseconds(1);
  t.EnableEnhancedDatagram = true;
  t.ClientVersion = "7.1";
  // Without this, tags left from the earlier call could satisfy the checks below.
  tags.clear();
  ASSERT_FALSE(AddOptionTags(t, tags));
  auto text = [&](const base::Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(tags.at(MakeTag("MODE"))), "FastSwitching-CheckLatestRTT");
  EXPECT_EQ(text(tags.at(MakeTag("DAF"))), "0.125");
  EXPECT_EQ(tags.at(MakeTag("JTD")), (base::Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text(tags.at(MakeTag("FRCT"))), "1.25");
  // Integers go out as 8 bytes, lowest first: 1 ms is 1000000 ns, or 0x0F4240, hence 40 42 0f.
  EXPECT_EQ(tags.at(MakeTag("MDLY")), (base::Bytes{0x40, 0x42, 0x0f, 0, 0, 0, 0, 0}));
  EXPECT_EQ(text(tags.at(MakeTag("EDG"))), "EnableEnhancedDatagram");
  EXPECT_EQ(text(tags.at(MakeTag("SDK"))), "7.1");
  EXPECT_FALSE(tags.count(MakeTag("PIT")));

  // A CPTH that JSON cannot hold goes out empty; an FSWC fails the hello.
  t.CheckPathConfig.LossRate = std::nan("");
  // Created only now, so that it holds just the messages of the two calls below.
  base::LogCapture log(base::LogLevel::kError);
  tags.clear();
  ASSERT_FALSE(AddOptionTags(t, tags));
  EXPECT_TRUE(tags.at(MakeTag("CPTH")).empty());
  t.FastSwitchingConfig.SwitchTolerance = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(AddOptionTags(t, tags));
  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 3u);  // the second call logs both
  EXPECT_EQ(lines[0],
            "marshal CheckPathConfig {MaxRttThreshold:0s MinRttFactor:0 LatestRttFactor:0 "
            "OuterCwndGain:0 LossRate:NaN MaxRttDisableAggregation:0s LatestRttSampleInterval:0s "
            "MinWaitingWhenPathFailed:0s MaxWaitingWhenPathFailed:0s} err: json: unsupported "
            "value: NaN");
  // LossRate is still NaN in the second call, so lines[1] is the CheckPathConfig message again and
  // this one comes third.
  EXPECT_EQ(lines[2],
            "marshal FastSwitchingConfig {MinSwitchRTT:0s SwitchTolerance:-Inf "
            "DisableAutoSwitch:false} err: json: unsupported value: -Inf");
}

TEST(ExtendedConfig, Unmarshal) {
  EXPECT_FALSE(ExtendedConfig::Unmarshal("").clientConnectionOptions);
  // Text that does not parse gives no error, only a config whose options are unset.
  EXPECT_FALSE(ExtendedConfig::Unmarshal("{nope").connectionOptions);
  auto c = ExtendedConfig::Unmarshal(
      R"({"clientConnectionOptions":{"slowerStartup":true,"off":false,"odd":1},"other":3})");
  // The perspective picks the map: the client looks in clientConnectionOptions, the server in
  // connectionOptions. Only a literal true counts as a request, so false and the number 1 do not.
  EXPECT_TRUE(c.HasClientRequestedIndependentOption("slowerStartup", protocol::PerspectiveClient));
  EXPECT_FALSE(c.HasClientRequestedIndependentOption("slowerStartup", protocol::PerspectiveServer));
  EXPECT_FALSE(c.HasClientRequestedIndependentOption("off", protocol::PerspectiveClient));
  EXPECT_FALSE(c.HasClientRequestedIndependentOption("odd", protocol::PerspectiveClient));
  // Once the text parses, a missing key gives an empty map, not an unset one.
  ASSERT_TRUE(c.connectionOptions);
  EXPECT_TRUE(c.connectionOptions->empty());
  auto s = ExtendedConfig::Unmarshal(
      R"({"connectionOptions":{"x":true},"clientConnectionOptions":null})");
  EXPECT_TRUE(s.HasClientRequestedIndependentOption("x", protocol::PerspectiveServer));
  EXPECT_FALSE(s.HasClientRequestedIndependentOption("x", protocol::PerspectiveClient));
}

}  // namespace
}  // namespace quic::handshake
