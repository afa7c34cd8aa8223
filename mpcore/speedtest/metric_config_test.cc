/*
 * Tests the metric configuration from file record to stored settings: mode names, checks, unit
 * conversion, the per-mode table and its text dump. A record starts in file units, has to pass
 * CheckUserCfg, and goes through ConvertUserCfg before it is stored, so the expected values below
 * differ from the inputs by unit, floor and default. Several tests compare text with a Go program
 * that runs as a child process and prints its own view of the same input. The table, the enhanced
 * flag and the status sink are shared by the whole process, so tests that touch them use the
 * MetricConfigTest fixture.
 */
#include "mpcore/speedtest/metric_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "mpcore/speedtest/acc_mode.h"
#include "mpcore/speedtest/metric_config_json.h"
#include "quic/test_tools/oracle.h"

namespace corvane::speedtest {
namespace {

using base::Duration;
using quic::test_tools::OracleKind;
using quic::test_tools::RunGo;

constexpr char kGoCfg[] = "tests/go/metriccfg/main.go";

// The oracle, built once per test program.
quic::test_tools::ProcessResult GoCfg(const std::vector<std::string>& args,
                                      const std::string& input = {}) {
  // The lambda runs on the first call only. A failed build leaves the string empty, and that
  // result is kept, so later calls do not try the build again here.
  static const std::string binary = [] {
    // The process id keeps test programs that run at the same time from overwriting each other's
    // binary.
    std::string out = ::testing::TempDir() + "/metriccfg_oracle_" + std::to_string(getpid());
    auto r = quic::test_tools::BuildGo(kGoCfg, out);
    return r.ok() ? out : std::string();
  }();
  if (binary.empty()) return RunGo(kGoCfg, args);  // reports the build failure
  std::vector<std::string> argv = {binary};
  // The path of the binary is argv[0], so the subcommand, such as "dump" or "decode", follows as
  // the first real argument.
  argv.insert(argv.end(), args.begin(), args.end());
  quic::test_tools::ProcessOptions o;
  o.input = input;
  return quic::test_tools::RunProcess(argv, o);
}

// A record in file units that passes every check.
MetricUserConfig ValidFileCfg() {
  MetricUserConfig c;
  // File units put a count of milliseconds where a Duration holds nanoseconds. ms(200) therefore
  // stores the bare number 200, and only ConvertUserCfg turns it into 200 ms.
  // Duration::Milliseconds here would make each value a million times too large.
  auto ms = [](int64_t n) { return Duration::Nanoseconds(n); };
  c.ProbeCfg = {ms(200), ms(1000), ms(3000)};
  c.CheckCfg = {ms(10000), ms(60000), ms(300000), 0.75, 4, ms(400), ms(2000)};
  // In percent: conversion makes this 0.1.
  c.EnableAcc.LossRate = 10;
  c.EnableAcc.QuicRTT = ms(100);
  c.EnableAcc.AvgRTT = ms(70);
  c.EnableAcc.JitterRTT = ms(20);
  c.DisableAcc.LossCount = 4;
  c.DisableAcc.MaxRTTCount = 4;
  c.DisableAcc.AvgRTT = ms(110);
  c.DisableAcc.ToleranceRate = 1.1;
  // The two secondary rates stay unset. That passes the checks, and conversion then fills in 1.0
  // and 0.8.
  c.DisableAcc.MinAvgRTT = ms(66);
  return c;
}

// Resets the shared configuration before and after each test, so no result depends on the order of
// tests or on what an earlier one stored.
class MetricConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetMetricConfigForTest(); }
  void TearDown() override {
    // A sink may hold references to locals of the test body, which has already returned, so it is
    // removed before the reset.
    SetMetricStatusSink(nullptr);
    ResetMetricConfigForTest();
  }
};

// Lookup by name is exact, letter case included, and an unknown name gives -1. "Global" and
// "Unspec" are names a number can map to, yet they do not count as valid modes.
TEST(AccModeTest, NumbersAndNames) {
  EXPECT_EQ(AccModeValue2Name(1), "Bonding");
  EXPECT_EQ(AccModeValue2Name(2), "Redundant");
  EXPECT_EQ(AccModeValue2Name(3), "FastSwitching");
  EXPECT_EQ(AccModeValue2Name(100), "Direct");
  EXPECT_EQ(AccModeValue2Name(101), "T2ACC");
  EXPECT_EQ(AccModeValue2Name(0), "Global");
  EXPECT_EQ(AccModeValue2Name(4), "Unspec");
  EXPECT_EQ(AccModeName2Value("bonding"), -1);
  EXPECT_EQ(AccModeName2Value("T2ACC"), 101);
  EXPECT_FALSE(IsModeValid("Global"));
  EXPECT_FALSE(IsModeValid("Unspec"));
  EXPECT_TRUE(IsModeValid("Direct"));
  EXPECT_FALSE(IsModeValid("direct"));
}

// Breaks one field at a time in a record that otherwise passes and compares the whole error text,
// so a changed number format or spelling fails too.
TEST(CheckUserCfgTest, EachCheckWithItsText) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, which lets them convert to a plain function pointer.
    void (*mutate)(MetricUserConfig&);
    const char* text;
  };
  // Number formats differ between texts and are part of the expectation: iQRAlpha, lossRate and
  // toleranceRate print six decimals, while the two secondary rates print the short form, such as
  // -0.5.
  const Case cases[] = {
      {"fast", [](MetricUserConfig& c) { c.ProbeCfg.FastProbeInterval = {}; },
       "fastProbeInterval 0 is invalid"},
      {"normal",
       [](MetricUserConfig& c) { c.ProbeCfg.NormalProbeInterval = Duration::Nanoseconds(-5); },
       "normalProbeInterval -5 is invalid"},
      {"select", [](MetricUserConfig& c) { c.ProbeCfg.MinTimeForSelectProbePoint = {}; },
       "minTimeForSelectProbePoint 0 is invalid"},
      {"quic", [](MetricUserConfig& c) { c.CheckCfg.QuicDetectTime = {}; },
       "quicDetectTime 0 is invalid"},
      {"primary", [](MetricUserConfig& c) { c.CheckCfg.PrimaryDetectTime = {}; },
       "primaryDetectTime 0 is invalid"},
      {"secondary", [](MetricUserConfig& c) { c.CheckCfg.SecondaryDetectTime = {}; },
       "secondaryDetectTime 0 is invalid"},
      {"iqr", [](MetricUserConfig& c) { c.CheckCfg.IQRAlpha = 0; }, "iQRAlpha 0.000000 is invalid"},
      {"maxdetect", [](MetricUserConfig& c) { c.CheckCfg.MaxDetectRTT = {}; },
       "maxDetectRTT 0 is invalid"},
      {"timeout", [](MetricUserConfig& c) { c.CheckCfg.DetectTimeout = {}; },
       "detectTimeout 0 is invalid"},
      {"lossrate", [](MetricUserConfig& c) { c.EnableAcc.LossRate = -2.5; },
       "lossRate -2.500000 is invalid"},
      {"quicrtt", [](MetricUserConfig& c) { c.EnableAcc.QuicRTT = {}; }, "quicRTT 0 is invalid"},
      {"enable avg", [](MetricUserConfig& c) { c.EnableAcc.AvgRTT = {}; }, "avgRTT 0 is invalid"},
      {"jitter", [](MetricUserConfig& c) { c.EnableAcc.JitterRTT = {}; }, "jitterRTT 0 is invalid"},
      {"losscount", [](MetricUserConfig& c) { c.DisableAcc.LossCount = 0; },
       "lossCount 0 is invalid"},
      {"maxrttcount", [](MetricUserConfig& c) { c.DisableAcc.MaxRTTCount = 0; },
       "maxRTTCount 0 is invalid"},
      {"disable avg", [](MetricUserConfig& c) { c.DisableAcc.AvgRTT = Duration::Nanoseconds(-1); },
       "avgRTT -1 is invalid"},
      {"tolerance", [](MetricUserConfig& c) { c.DisableAcc.ToleranceRate = 0; },
       "toleranceRate 0.000000 is invalid"},
      {"minavg", [](MetricUserConfig& c) { c.DisableAcc.MinAvgRTT = {}; },
       "minAvgRTT 0 is invalid"},
      {"sec tolerance", [](MetricUserConfig& c) { c.DisableAcc.SecondaryToleranceRate = -0.5; },
       "SecondaryToleranceRate -0.5 is invalid"},
      {"sec jitter", [](MetricUserConfig& c) { c.DisableAcc.SecondaryJitterRate = -2; },
       "SecondaryJitterRate -2 is invalid"},
      // Only the first failure is reported.
      {"first wins",
       [](MetricUserConfig& c) {
         // Both fields are bad, and the probe group is checked before the enable group, so quicRTT
         // must not appear in the text.
         c.ProbeCfg.FastProbeInterval = {};
         c.EnableAcc.QuicRTT = {};
       },
       "fastProbeInterval 0 is invalid"},
      {"nan iqr", [](MetricUserConfig& c) { c.CheckCfg.IQRAlpha = std::nan(""); },
       "iQRAlpha NaN is invalid"},
      // Durations whose nanoseconds would overflow are refused, unchecked fields included.
      {"too large",
       [](MetricUserConfig& c) {
         // INT64_MAX / 1000000 is 9223372036854. One more millisecond would be 9223372036855000000
         // ns, above the limit of 9223372036854775807.
         c.CheckCfg.DetectTimeout = Duration::Nanoseconds(INT64_MAX / 1000000 + 1);
       },
       "detectTimeout 9223372036855 is out of range (at most 9223372036854 ms)"},
      {"mdev too small",
       [](MetricUserConfig& c) { c.EnableAcc.MdevRTT = Duration::Nanoseconds(-9223372036855); },
       "mdevRTT -9223372036855 is out of range (at most 9223372036854 ms)"},
  };
  // The base record has to pass on its own, or a case below could fail for a reason its mutation
  // did not cause. An Error that tests false means success.
  EXPECT_FALSE(CheckUserCfg(ValidFileCfg()));
  for (const Case& tc : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    MetricUserConfig c = ValidFileCfg();
    tc.mutate(c);
    EXPECT_EQ(CheckUserCfg(c).Text(), tc.text) << tc.name;
  }
  // Zero secondary rates are allowed (conversion replaces them); so is the largest duration.
  MetricUserConfig c = ValidFileCfg();
  c.DisableAcc.SecondaryToleranceRate = 0;
  // The largest accepted value: 9223372036854 ms becomes 9223372036854000000 ns, which still fits
  // in 64 bits.
  c.EnableAcc.MaxRTT = Duration::Nanoseconds(INT64_MAX / 1000000);
  EXPECT_FALSE(CheckUserCfg(c));
  EXPECT_EQ(ConvertUserCfg(c).EnableAcc.MaxRTT.Nanos(), INT64_MAX / 1000000 * 1000000);
}

// Conversion returns a new record and leaves its input in file units, which is why c can be
// changed and converted again at the end.
TEST(ConvertUserCfgTest, FloorsWindowsAndConvertsUnits) {
  MetricUserConfig c = ValidFileCfg();
  c.CheckCfg.QuicDetectTime = Duration::Nanoseconds(300);
  c.CheckCfg.PrimaryDetectTime = Duration::Nanoseconds(700);
  c.ProbeCfg.NormalProbeInterval = Duration::Nanoseconds(1000);
  MetricUserConfig v = ConvertUserCfg(c);
  // 300 ms is first lifted to the 500 ms floor and then to the probe period of 1000 ms. The
  // primary window of 700 ms is above the floor but below the period, so it also ends at 1 s,
  // while 300000 ms is long enough to stay.
  EXPECT_EQ(v.CheckCfg.QuicDetectTime, base::kSecond);
  EXPECT_EQ(v.CheckCfg.PrimaryDetectTime, base::kSecond);
  EXPECT_EQ(v.CheckCfg.SecondaryDetectTime, Duration::Seconds(300));
  // 10 percent as a fraction.
  EXPECT_EQ(v.EnableAcc.LossRate, 0.1);
  // Both secondary rates were zero in the file record, so these are the defaults that conversion
  // puts in.
  EXPECT_EQ(v.DisableAcc.SecondaryToleranceRate, 1.0);
  EXPECT_EQ(v.DisableAcc.SecondaryJitterRate, 0.8);
  EXPECT_EQ(v.DisableAcc.MinAvgRTT, Duration::Milliseconds(66));
  // The floor of 500 ms applies before the raise to the probe period.
  c.ProbeCfg.NormalProbeInterval = Duration::Nanoseconds(100);
  // With a period of 100 ms, the 300 ms window rises to 500 ms and the period no longer raises it.
  EXPECT_EQ(ConvertUserCfg(c).CheckCfg.QuicDetectTime, Duration::Milliseconds(500));
}

// Reads the table before anything is set. A mode without a bind port gives 0, and "T2ACC", which
// has no stored record, is answered from the default configuration.
TEST_F(MetricConfigTest, TableGettersAndFallback) {
  EXPECT_EQ(GetSpeedModeBindPort("Bonding"), 1011);
  EXPECT_EQ(GetSpeedModeBindPort("FastSwitching"), 1012);
  EXPECT_EQ(GetSpeedModeBindPort("Redundant"), 1013);
  EXPECT_EQ(GetSpeedModeBindPort("T2ACC"), 0);
  EXPECT_EQ(GetSpeedModeBindPort("Global"), 0);
  EXPECT_EQ(GetUserConfig("T2ACC").DisableAcc.AvgRTT, Duration::Milliseconds(130));
  EXPECT_EQ(GetUserConfig("T2ACC").DisableAcc.SecondaryJitterRate, 0.8);
  // The built-ins are used raw.
  EXPECT_EQ(GetUserConfig("Bonding").DisableAcc.MinAvgRTT, Duration());
  EXPECT_EQ(GetUserConfig("Redundant").DisableAcc.SecondaryToleranceRate, 0);
  // Since the built-in records skip conversion, their secondary rates can be zero. Code that uses
  // a rate goes through these helpers, which supply 1.0 and 0.8 in place of zero.
  EXPECT_EQ(EffectiveSecondaryToleranceRate(GetUserConfig("Redundant").DisableAcc), 1.0);
  EXPECT_EQ(EffectiveSecondaryJitterRate(GetUserConfig("Redundant").DisableAcc), 0.8);
  EXPECT_EQ(GetEnableAccConfig("Direct").LossRate, 0);
  EXPECT_FALSE(GetIsEnhancedVersion());
}

// Takes one record through each outcome of SetMetricConfig: refused by the checks, stored, and
// refused for its mode. The sink hears only of the first.
TEST_F(MetricConfigTest, SetMetricConfigStoresRejectsAndNotifies) {
  std::vector<std::pair<int, std::string>> statuses;
  // The sink writes into a local vector, so it must not be called after this test body ends;
  // TearDown removes it.
  SetMetricStatusSink([&](int code, const std::string& t) { statuses.emplace_back(code, t); });

  MetricUserConfig bad = ValidFileCfg();
  bad.DisableAcc.MinAvgRTT = {};
  EXPECT_EQ(SetMetricConfig(1, true, bad).Text(), "minAvgRTT 0 is invalid");
  ASSERT_EQ(statuses.size(), 1u);
  // The status carries code -1 and the same text as the returned error.
  EXPECT_EQ(statuses[0], std::make_pair(-1, std::string("minAvgRTT 0 is invalid")));
  EXPECT_FALSE(GetIsEnhancedVersion());  // a rejected record leaves the flag alone
  EXPECT_EQ(GetUserConfig("Bonding"), BuiltinMetricConfig("Bonding").UserCfg);

  MetricUserConfig good = ValidFileCfg();
  good.CheckCfg.QuicDetectTime = Duration::Nanoseconds(300);
  EXPECT_FALSE(SetMetricConfig(1, true, good));
  EXPECT_TRUE(GetIsEnhancedVersion());
  // The stored record is the converted one: 300 ms was raised to the probe period of 1000 ms.
  EXPECT_EQ(GetMsgCheckConfig("Bonding").QuicDetectTime, base::kSecond);
  // Storing replaces the user settings of the mode but keeps its bind port.
  EXPECT_EQ(GetSpeedModeBindPort("Bonding"), 1011);

  // An unsupported mode passes the checks, records the flag and stores nothing.
  EXPECT_EQ(SetMetricConfig(101, false, good).Text(), "unsupport mode 101");
  EXPECT_FALSE(GetIsEnhancedVersion());
  EXPECT_EQ(GetUserConfig("T2ACC"), DefaultUserCfg());
  // Still the one status from the bad record: neither the success nor the unsupported mode added
  // another.
  EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(MetricConfigTest, DumpOfBuiltinTableMatchesGo) {
  REQUIRE_ORACLE(OracleKind::kGo);
  auto go = GoCfg({"dump"});
  ASSERT_TRUE(go.ok()) << go.err;
  // Compares the full dump, spacing and line ends included. It relies on the reset in SetUp, since
  // any stored record would show up here.
  EXPECT_EQ(GetMetricConfig(), go.out);
}

// Decoding and dump of file records, against Go's encoding/json and fmt.
TEST_F(MetricConfigTest, FileRecordsMatchGo) {
  REQUIRE_ORACLE(OracleKind::kGo);
  const std::vector<std::string> files = {
      // The example of a short quic window, a loss rate in percent and zero secondary rates.
      R"({"ProbeCfg":{"FastProbeInterval":200,"NormalProbeInterval":1000,
          "MinTimeForSelectProbePoint":3000},
          "CheckCfg":{"QuicDetectTime":300,"PrimaryDetectTime":60000,"SecondaryDetectTime":300000,
          "IQRAlpha":0.75,"MinDetectCount":4,"MaxDetectRTT":400,"DetectTimeout":2000},
          "EnableAcc":{"LossRate":10,"QuicRTT":100,"AvgRTT":70,"JitterRTT":20,"MdevRTT":20,
          "MaxRTT":300,"DisableLossDetect":true},
          "DisableAcc":{"LossCount":4,"MaxRTTCount":4,"AvgRTT":110,"ToleranceRate":1.1,
          "MinAvgRTT":66,"SecondaryToleranceRate":0,"SecondaryJitterRate":0,
          "EnableLossDetect":true}})",
      // Letter case, unknown keys, the folding letters and duplicate keys in order.
      R"({"probecfg":{"FASTPROBEINTERVAL":50,"normalprobeinterval":100,"Extra":1},
          "CheckCfg":{"quicDetectTime":1,"QuicDetectTime":2,"quicdetecttime":3,
          "PrimaryDetect\u017fime":5,"MinDetectCount":4294967295},
          "EnableAcc":{"LossRate":1e-5,"MaxRTT":-7},
          "DisableAcc":{"ToleranceRate":1e6,"\u212aey":1,"EnableSlaveLo\u017fsDetect":true}})",
      // Values of the wrong kind leave 0 and the rest is read; the first error is reported.
      R"({"ProbeCfg":{"FastProbeInterval":1.5,"NormalProbeInterval":"x",
          "MinTimeForSelectProbePoint":3},"CheckCfg":5,
          "DisableAcc":{"LossCount":-1,"MaxRTTCount":4294967296,"AvgRTT":1e3,
          "EnableLossDetect":1,"EnablePrimaryDetect":null,"MinAvgRTT":[1],"ToleranceRate":{}}})",
      R"({"EnableAcc":{"QuicRTT":true},"DisableAcc":[]})",
      R"({"CheckCfg":{"IQRAlpha":1e400}})",
      R"({"ProbeCfg":{"FastProbeInterval":99999999999999999999}})",
      R"([1,2])",
      R"(null)",
      R"({"ProbeCfg":null,"CheckCfg":{"DetectTimeout":null}})",
  };
  for (const std::string& f : files) {
    // Has to start zero for each file, because a value of the wrong kind leaves its field as it
    // was.
    MetricUserConfig c;
    base::Error err = ParseMetricUserConfig(f, c);
    // Record and error go into one text, so the fields filled after a bad value are compared
    // together with the first error.
    std::string ours = base::Sprintf("%+v\nerr: %v\n", c, err);
    auto go = GoCfg({"decode"}, f);
    ASSERT_TRUE(go.ok()) << go.err;
    std::string want = go.out;
    // Go prints type names with their package, which is main in the oracle and speedtest here. The
    // replacement does not contain "main.", so the loop ends.
    for (size_t p; (p = want.find("main.")) != std::string::npos;) want.replace(p, 5, "speedtest.");
    EXPECT_EQ(ours, want) << f;
  }
  // A syntax error fills nothing.
  MetricUserConfig c;
  // The first group is complete and readable, but the text breaks off after the comma. The record
  // must stay zero, so syntax has to be settled before any field is filled.
  EXPECT_TRUE(ParseMetricUserConfig(R"({"ProbeCfg":{"FastProbeInterval":5},)", c));
  EXPECT_EQ(c, MetricUserConfig());

  // The stored and dumped form of the first example.
  MetricUserConfig first;
  ASSERT_FALSE(ParseMetricUserConfig(files[0], first));
  // Mode 1 is Bonding, whose bind port 1011 is handed to the oracle below so that both sides print
  // the same record.
  ASSERT_FALSE(SetMetricConfig(1, false, first));
  auto go = GoCfg({"convert", "1011"}, files[0]);
  ASSERT_TRUE(go.ok()) << go.err;
  std::string dump = GetMetricConfig();
  EXPECT_NE(dump.find("Bonding Config:\n" + go.out + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("QuicDetectTime:1s"), std::string::npos);
  // The space after 0.1 ends the number, so a value such as 0.12 would not match.
  EXPECT_NE(dump.find("LossRate:0.1 "), std::string::npos);
  EXPECT_NE(dump.find("SecondaryToleranceRate:1 SecondaryJitterRate:0.8"), std::string::npos);
}

}  // namespace
}  // namespace corvane::speedtest
