// The option table against Go's own flag package (tests/go/flags), fed the table of options
// kept in tests/cli/options.tsv: usage text, exit codes, error texts and every parsed value.
#include "mpcore/cmd/win-client/client_flags.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "mpcore/cmd/win-client/entry.h"
#include "quic/test_tools/oracle.h"

namespace corvane::cmd {
namespace {

using nlohmann::json;
using quic::test_tools::SourceDir;

// One row of the option table, all of it kept as text. The key is the name under which the
// option's value appears in the JSON of parsed values.
struct Option {
  std::string name, kind, def, help, key;
};

std::vector<Option> ReadOptions() {
  std::ifstream in(SourceDir() + "/tests/cli/options.tsv");
  std::vector<Option> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> c;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) c.push_back(cell);
    // The default is the third column. A row of four cells lacks it, so an empty text goes in at
    // index 2 and moves help and key to their usual places.
    if (c.size() == 4) c.insert(c.begin() + 2, "");  // an empty default
    EXPECT_EQ(c.size(), 5u) << line;
    // A row of the wrong width has already failed the test above. It is skipped so that c[4] below
    // is not read past the end, and the remaining rows are still read.
    if (c.size() != 5) continue;
    // A "-" in the last column says that the key is the same as the option's name.
    out.push_back({c[0], c[1], c[2], c[3], c[4] == "-" ? c[0] : c[4]});
  }
  return out;
}

struct Case {
  std::vector<std::string> args;
  bool profiling = false;
};

// One run of the Go program for every case; nullopt (with a message) when it failed.
std::optional<std::vector<json>> RunGoFlags(const std::vector<Case>& cases, std::string* why) {
  quic::test_tools::ProcessOptions o;
  // One JSON object per line. dump() without an indent writes no line breaks and escapes those
  // inside strings, so an argument cannot split its case in two.
  for (const auto& c : cases) {
    o.input += json{{"args", c.args}, {"profiling", c.profiling}}.dump() + "\n";
  }
  auto r = quic::test_tools::RunGo("tests/go/flags/main.go",
                                   {SourceDir() + "/tests/cli/options.tsv"}, o);
  if (!r.ok()) {
    *why = "go run tests/go/flags/main.go failed: " + r.out + r.err;
    return std::nullopt;
  }
  std::vector<json> res;
  for (const auto& line : r.Lines()) res.push_back(json::parse(line));
  return res;
}

// Adds the four entry options to the fields of the configuration, so that one object can be
// searched for any key that the Go side reports.
nlohmann::ordered_json OurValues(const ParsedCommandLine& r) {
  nlohmann::ordered_json v = ToJson(r.config);
  v["extConfig"] = r.entry.ExtConfigPath;
  v["metricConfig"] = r.entry.MetricConfigPath;
  v["enhancedMode"] = r.entry.EnhancedMode;
  v["V"] = r.entry.PrintVersion;
  return v;
}

// A value of the option's kind that differs from its default.
std::vector<std::string> SetArgs(const Option& o) {
  // A switch that is on by default has to be set to false to differ from it; any other is just
  // named. The other kinds vary the spelling on purpose: one or two dashes, a joined or separate
  // value, and several number forms. -0x1f is -31, 0o17 is 15 and 2.5e-1 is 0.25.
  if (o.kind == "switch") return {o.def == "on" ? "-" + o.name + "=false" : "-" + o.name};
  if (o.kind == "text") return {"-" + o.name, "x-" + o.name};
  // A port cannot be negative (the narrow-field test covers it).
  if (o.kind == "integer") return {"--" + o.name + (o.name == "probePort" ? "=0x1f" : "=-0x1f")};
  if (o.kind == "unsigned") return {"-" + o.name, "0o17"};
  if (o.kind == "number") return {"-" + o.name, "2.5e-1"};
  // What is left is taken as a duration; this one is 3600 + 120 + 3.5 = 3723.5 seconds.
  return {"-" + o.name + "=1h2m3.5s"};
}

TEST(ClientFlags, AgreesWithGoFlagPackage) {
  const auto options = ReadOptions();
  // Guards against a table that is missing or badly read: a file that does not open gives no rows,
  // and the comparison would then pass without trying the options one by one.
  ASSERT_GT(options.size(), 90u);
  // Several cases sit on a limit. 9223372036854775808 is one more than an int64 holds, while its
  // negative just fits. 2562047h47m16.854775807s is 2^63-1 nanoseconds, the longest duration, and
  // a last digit of 8 overflows. The escaped bytes are the two Unicode letters for micro, U+00B5
  // and U+03BC.
  std::vector<Case> cases = {
      {{}},
      {{}, true},
      {{"-h"}},
      {{"--help"}},
      {{"-nosuch"}},
      {{"-P", "1", "-V"}},
      {{"-P", "16060", "-V"}, true},
      {{"-maxRTT", "500"}},
      {{"-n", "1.5"}},
      {{"-n"}},
      {{"-keepRetry=false"}},
      {{"-keepRetry", "false", "-n", "3"}},  // "false" ends the options: -n is never read
      {{"-keepRetry=maybe"}},
      {{"-u", "-d"}},
      {{"-u=a=b", "-c=", "-m", "-1"}},
      {{"--", "-n", "3"}},
      {{"---n", "3"}},
      {{"-=x"}},
      {{"-"}},
      {{"-N", "2"}},
      {{"-n", "0x10", "-maxRetryTimes", "010", "-mtu", "1_300"}},
      {{"-n", "1__0"}},
      {{"-n", "9223372036854775808"}},
      {{"-n", "-9223372036854775808"}},
      {{"-jitterDelay", "-1"}},
      {{"-jitterDelay", "+1"}},
      {{"-delayFactor", "inf"}},
      {{"-delayFactor", "1e400"}},
      {{"-delayFactor", " 1"}},
      {{"-delayFactor", "0x1p-2"}},
      {{"-delayFactor", ".5", "-outerGain", "5."}},
      {{"-maxRTT", "0"}},
      {{"-maxRTT", "-1.5h"}},
      {{"-maxRTT", "+.5s"}},
      {{"-maxRTT", "1.s"}},
      {{"-maxRTT", ".s"}},
      {{"-maxRTT", "1us2\xc2\xb5s3\xce\xbcs"}},
      {{"-maxRTT", "2562047h47m16.854775807s"}},
      {{"-maxRTT", "2562047h47m16.854775808s"}},
      {{"-maxRTT", "1d"}},
      {{"-maxRTT", ""}},
      {{"-maxRTT", "1.0000000000000000000001s"}},
  };
  // Run with profiling on, so that the option P is defined for these cases as well.
  for (const auto& o : options) cases.push_back({SetArgs(o), true});
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  std::string why;
  auto go = RunGoFlags(cases, &why);
  ASSERT_TRUE(go) << why;
  ASSERT_EQ(go->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const json& want = (*go)[i];
    ParsedCommandLine got = ParseCommandLine("corvane", c.args, c.profiling);
    std::string label = json(c.args).dump();
    EXPECT_EQ(got.exitCode, want["exit"].get<int>()) << label;
    EXPECT_EQ(got.stderrText, want["stderr"].get<std::string>()) << label;
    // An exit code of -1 means that the parse succeeded and the program would go on. Values are
    // compared only when both sides got that far; a difference in the codes has been reported
    // above.
    if (got.exitCode != -1 || want["exit"].get<int>() != -1) continue;
    nlohmann::ordered_json ours = OurValues(got);
    // The Go side's keys lead, so a field of the configuration that has no option in the table is
    // not looked at.
    for (auto& [key, value] : want["values"].items()) {
      ASSERT_TRUE(ours.contains(key)) << key;
      // Floats are compared as printed text because JSON has no infinity: for "-delayFactor inf"
      // dump() would write null.
      if (ours[key].is_number_float()) {
        EXPECT_EQ(base::Sprintf("%v", ours[key].get<double>()), value) << label << " " << key;
      } else {
        // Comparing the dumped text also catches a difference of type, since the string "3" keeps
        // its quotes and the number 3 has none.
        EXPECT_EQ(ours[key].dump(), value.dump()) << label << " " << key;
      }
    }
  }
}

// Fields narrower than the option's kind refuse what they cannot hold (Go's flag would take
// it and the value would be cut later).
TEST(ClientFlags, NarrowFieldsRefuseOutOfRange) {
  // Each limit is tried from both sides: the last value that fits gives -1, parsed, and the first
  // that does not gives 2, a usage error.
  struct {
    std::vector<std::string> args;
    int exit;
  } table[] = {
      {{"-jitterDelay", "4294967295"}, -1}, {{"-jitterDelay", "4294967296"}, 2},
      {{"-pathIdleTimeout", "4294967295"}, -1}, {{"-pathIdleTimeout=4294967296"}, 2},
      {{"-probePort", "65535"}, -1},        {{"-probePort", "65536"}, 2},
      {{"-probePort", "-1"}, 2},            {{"-probePort", "0"}, -1},
  };
  for (const auto& t : table) {
    auto r = ParseCommandLine("corvane", t.args, false);
    EXPECT_EQ(r.exitCode, t.exit) << t.args[0];
    if (t.exit == 2) {
      // The search text spans the end of the error line and the start of the usage, so it also
      // proves that nothing is printed between them.
      EXPECT_NE(r.stderrText.find("value out of range\nUsage of corvane:\n"), std::string::npos)
          << r.stderrText;
    }
  }
  auto r = ParseCommandLine("corvane", std::vector<std::string>{"-jitterDelay", "4294967295"}, false);
  // Being accepted is not enough: the largest value must also arrive in the field uncut.
  EXPECT_EQ(r.config.JitterDelay, 4294967295u);
}

TEST(ClientFlags, RecordPrintMasksEveryCredential) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"token", "tok-SECRET-1"},        {"cipherText", "ct-SECRET-2"},
      {"signature", "sig-SECRET-3"},    {"socks5Pass", "pw-SECRET-4"},
      {"authCode", "auth-SECRET-5"},    {"qdtoken", "qd-SECRET-6"},
      {"encryptSign", "enc-SECRET-7"},  {"appSign", "app-SECRET-8"},
      {"d", "datakey-SECRET-9"},
  };
  // These two are not credentials. The user name has to stay readable below, so a print that
  // masked everything would fail.
  std::vector<std::string> args = {"-socks5User", "visible-user", "-u", "visible-uuid"};
  for (const auto& [name, value] : secrets) {
    args.push_back("-" + name);
    args.push_back(value);
  }
  auto r = ParseCommandLine("corvane", args, false);
  ASSERT_EQ(r.exitCode, -1) << r.stderrText;
  // Both print forms are tried, with and without field names, because masking in one does not
  // prove it in the other.
  for (const std::string& text : {base::Sprintf("%+v", r.config), base::Sprintf("%v", r.config)}) {
    for (const auto& [name, value] : secrets) EXPECT_EQ(text.find(value), std::string::npos) << name;
    EXPECT_NE(text.find("visible-user"), std::string::npos);
  }
  std::string plus = base::Sprintf("%+v", r.config);
  // rfind with position 0 can match only at the start, so this pins the first fields and their
  // order.
  EXPECT_EQ(plus.rfind("{ServiceMode:0 UUID:visible-uuid Server: IsAssignServer:false ", 0), 0u)
      << plus;
  EXPECT_NE(plus.find(" Token:****** "), std::string::npos);
  EXPECT_NE(plus.find(" MaxRttThreshold:460ms "), std::string::npos);
  // The closing brace in the pattern ties these two fields to the end of the record.
  EXPECT_NE(plus.find(" EncryptSign:****** DisableLogFile:false}"), std::string::npos);
  // An empty KeyID prints as nothing, while the credential after it is masked.
  EXPECT_NE(plus.find(" KeyID: CipherText:****** "), std::string::npos);
  // The record itself keeps the values for the core.
  EXPECT_EQ(r.config.Token, "tok-SECRET-1");
}

}  // namespace
}  // namespace corvane::cmd
