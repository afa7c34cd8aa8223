/*
 * Checks the two command dispatchers, ClientCliReply and ServerCliReply, by feeding them command
 * lines and comparing the text they return. Fakes take the place of the client instance, the
 * metric server, the core and the gateway sessions; the calls they record go into one
 * DispatchCalls log, which a test compares with the expected sequence. A null instance or metric
 * server in the fake core plays the state where that part does not exist. Further tests capture
 * the log output, to pin what gets logged and to keep credentials out of it.
 */
#include "mpcore/cmd/clisock/cli_dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/format.h"
#include "base/log_capture.h"
#include "mpcore/speedtest/metric_server.h"

namespace corvane::clisock {
namespace {

// Every call of the fakes, in order, as one text.
struct DispatchCalls {
  // Guards text inside Add; the tests read text directly, once the dispatcher has returned.
  std::mutex mu;
  std::string text;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    // The ";" closes an entry, so "Go(startMetric);Start;" reads as two calls in that order, and
    // an empty text means nothing was recorded.
    text += s + ";";
  }
};

// Builds its dump replies from the arguments, so a row can tell which kind and filter the
// dispatcher passed. ShowConfig records nothing, hence the empty call text in the showConfig rows.
class DispatchFakeInstance final : public CliInstance {
 public:
  // The default stopErr is the empty error, which means success; the test of a failing stopSession
  // passes its own.
  explicit DispatchFakeInstance(DispatchCalls& c, base::Error stopErr = {})
      : calls_(c), stopErr_(std::move(stopErr)) {}
  std::string Dump(std::string_view kind, std::string_view filter) override {
    calls_.Add(base::Sprintf("Dump(%s,%s)", kind, filter));
    // An empty filter still leaves its space, so dumpCIDs without arguments is expected to give
    // "dump CID " and a newline.
    return base::Sprintf("dump %s %s\n", kind, filter);
  }
  std::string DumpRules() override {
    calls_.Add("DumpRules");
    return "rules\n";
  }
  std::string ShowConfig() override { return "{\"ready\": true}"; }
  base::Error Stop() override {
    calls_.Add("Stop");
    return stopErr_;
  }

 private:
  // A reference, so the log must outlive the fake. The tests declare DispatchCalls before the
  // core, so the core and the fakes it holds are destroyed first.
  DispatchCalls& calls_;
  base::Error stopErr_;
};

// Records calls that have an effect or carry an argument worth checking. DumpCheckerStats and
// DumpProbeStats are not recorded, because their fixed text in the reply already proves the call.
class DispatchFakeMetric final : public speedtest::MetricServer {
 public:
  explicit DispatchFakeMetric(DispatchCalls& c) : calls_(c) {}
  void AddAccMode(const std::string&) override {}
  std::string DumpCheckerStats() override { return "checker\n"; }
  std::string DumpProbeStats() override { return "probes\n"; }
  std::string GetBestProbeAddr() override { return ""; }
  speedtest::ConnManager& GetConnMgr() override { return mgr_; }
  std::string GetDefaultAccMode() override { return ""; }
  std::map<std::string, speedtest::ReportSummaryStats> GetMetricSummary(
      const std::string& mode) override {
    // Recorded even for an empty mode: a bare getMetric shows up as "GetMetricSummary();", which
    // tells it apart from no call at all.
    calls_.Add("GetMetricSummary(" + mode + ")");
    std::map<std::string, speedtest::ReportSummaryStats> m;
    if (!mode.empty()) return m;  // a mode without samples
    // Filled by position, in the order the getMetric row prints: Tx, Rx, LossRate, MinRTT, MaxRTT,
    // AvgRTT, Srtt, MdevRTT, MedianRTT. The map iterates by key, so eth0 comes before wlan0 in
    // that reply.
    m["eth0"] = {10, 9, 0.1, 1, 9, 5, 4, 2, 3};
    m["wlan0"] = {2, 2, 0, 0, 0, 0, 0, 0, 0};
    return m;
  }
  std::map<std::string, std::shared_ptr<speedtest::Observer>> GetObserverTable() override {
    return {};
  }
  std::vector<std::string> GetProbeAddrs() override { return {}; }
  std::string GetT2AccProbeAddr() override { return ""; }
  bool IsRunning() override { return false; }
  bool IsStartT2AccProbe() override { return false; }
  void SentMetricAccEvent(const speedtest::MetricAccEvent& e) override {
    // Writes out the whole event, so a row shows which JSON key ended up in which field and which
    // fields kept their zero value.
    calls_.Add(base::Sprintf("Acc(%d,%t,%d,%t,%s,%s,%s)", e.Mode, e.Status, e.NetworkType,
                             e.EnableSocksProxy, e.SocksProxyServer, e.SocksUser, e.SocksPass));
  }
  void SentMetricPhyEvent(const speedtest::MetricPhyEvent& e) override {
    calls_.Add(
        base::Sprintf("Phy(%t,%s,%t,%s,%d)", e.IsMaster, e.IfName, e.Status, e.Ip, e.NetworkType));
  }
  void SetBestProbeAddr(const std::string&) override {}
  void SetProbeAddrs(const std::vector<std::string>& a) override {
    // The size is recorded because the printed list hides empty entries: "[]" is the text both for
    // no address and for one empty address.
    calls_.Add(base::Sprintf("SetProbeAddrs(%d:%v)", a.size(), a));
  }
  void SetT2AccProbeAddr(const std::string& a) override { calls_.Add("SetT2(" + a + ")"); }
  void Start() override { calls_.Add("Start"); }
  void StartAccProbe() override {}
  void Stop() override { calls_.Add("MetricStop"); }
  void UpdateAccMode(const std::string& m) override { calls_.Add("UpdateAcc(" + m + ")"); }

 private:
  DispatchCalls& calls_;
  speedtest::ConnManager mgr_;
};

// Hands out whatever the test put into its public fields, so a test can change the state of the
// process between two commands without a setter.
class DispatchFakeCore final : public CliCore {
 public:
  // Null until a test sets them, which is how the rows without an instance or a metric server are
  // made.
  std::shared_ptr<CliInstance> inst;
  std::shared_ptr<speedtest::MetricServer> metric;
  std::string gateways = "127.0.0.1:4433";
  DispatchCalls& calls;
  explicit DispatchFakeCore(DispatchCalls& c) : calls(c) {}
  std::shared_ptr<CliInstance> Instance() override { return inst; }
  std::shared_ptr<speedtest::MetricServer> MetricServer() override { return metric; }
  std::string GatewayList() override { return gateways; }
  std::string MetricConfigText() override { return "metric-config\n"; }
  int ProfilingPort() override { return 16061; }
  // Records the task instead of starting it; a named task that is not the listener runs at once.
  void Go(const std::string& name, std::function<void()> fn) override {
    // Recorded before fn runs, so a task's own calls follow its name, as in
    // "Go(startMetric);Start;". The pprof task is dropped, so the profiling row opens no listener.
    calls.Add("Go(" + name + ")");
    if (name != "pprof") fn();
  }
};

// Bit flags: kBoth is kInst | kMetric, 1 + 2 = 3, and the test picks them apart with &.
enum DispatchWith { kNone = 0, kInst = 1, kMetric = 2, kBoth = 3 };

// One command line with the reply and the call log it must produce. The server table shares this
// type and leaves `with` at 0, since that test does not read it.
struct DispatchCase {
  std::string line;
  int with;
  std::string reply;
  std::string calls;
};

TEST(ClientCliReply, CommandTable) {
  // Commands that need an instance or a metric server also have rows without it, where the call
  // text must stay empty. For setProbeAddr the separators decide the count: "a;b;;c" gives 4
  // entries, the third one empty, a trailing ";" gives a second, empty entry, and no argument
  // gives one empty entry. A leading space makes the first word empty, so " dumpCIDs" is an
  // unknown command with an empty name.
  const DispatchCase cases[] = {
      {"dumpCIDs", kBoth, "dump CID \n", "Dump(CID,);"},
      {"dumpCIDs ab cd", kInst, "dump CID ab cd\n", "Dump(CID,ab cd);"},
      {"dumpCIDs", kMetric, "", ""},
      {"dumpPathStats 1f", kInst, "dump path 1f\n", "Dump(path,1f);"},
      {"dumpStreamStats", kInst, "dump stream \n", "Dump(stream,);"},
      {"dumpStreamStats", kNone, "", ""},
      {"dumpRules", kInst, "rules\n", "DumpRules;"},
      {"dumpRules", kNone, "", ""},
      {"showConfig", kInst, "{\"ready\": true}", ""},
      {"showConfig", kMetric, "{\"ready\": false, \"GatewayList\": \"127.0.0.1:4433\"}", ""},
      {"stopSession", kInst, "ok\n", "Stop;"},
      {"stopSession", kMetric, "no instance created\n", ""},
      {"freeOSMem", kNone, "", ""},
      {"profiling", kNone, "start profiling success\n", "Go(pprof);"},
      {"dumpMetricCfg", kNone, "metric-config\n", ""},
      {"showStackStats", kBoth, "", ""},
      {"getMetric", kMetric,
       "eth0: {Tx:10 Rx:9 LossRate:0.1 MinRTT:1 MaxRTT:9 AvgRTT:5 Srtt:4 MdevRTT:2 MedianRTT:3}\n\n"
       "wlan0: {Tx:2 Rx:2 LossRate:0 MinRTT:0 MaxRTT:0 AvgRTT:0 Srtt:0 MdevRTT:0 MedianRTT:0}\n\n",
       "GetMetricSummary();"},
      {"getMetric Bonding", kMetric, "", "GetMetricSummary(Bonding);"},
      {"getMetric", kInst, "", ""},
      {"updateAcc", kMetric, "OK\n", "UpdateAcc();"},
      {"updateAcc Bonding", kMetric, "OK\n", "UpdateAcc();"},
      {"updateAcc", kInst, "", ""},
      {"dumpMetric", kMetric, "probes\n", ""},
      {"dumpChecker", kMetric, "checker\n", ""},
      {"dumpChecker", kNone, "", ""},
      {"stopMetric", kMetric, "OK\n", "MetricStop;"},
      {"stopMetric", kInst, "", ""},
      {"startMetric", kMetric, "OK\n", "Go(startMetric);Start;"},
      {"startMetric", kNone, "", ""},
      {"setProbeAddr", kMetric, "add probe addrs: [] ok\n", "SetProbeAddrs(1:[]);"},
      {"setProbeAddr 127.0.0.1:7001;", kMetric, "add probe addrs: [127.0.0.1:7001 ] ok\n",
       "SetProbeAddrs(2:[127.0.0.1:7001 ]);"},
      {"setProbeAddr a;b;;c", kMetric, "add probe addrs: [a b  c] ok\n",
       "SetProbeAddrs(4:[a b  c]);"},
      {"setProbeAddr a", kInst, "", ""},
      {"setT2AccProbeAddr 1.2.3.4:9", kMetric, "set T2Acc probe addr: 1.2.3.4:9 ok\n",
       "SetT2(1.2.3.4:9);"},
      {"setT2AccProbeAddr", kMetric, "set T2Acc probe addr:  ok\n", "SetT2();"},
      {"setT2AccProbeAddr x", kNone, "", ""},
      {R"(setAccMetric {"mode":2,"status":true,"socksPass":"pw9","SocksUser":"u"})", kMetric,
       "OK\n", "Acc(2,true,0,false,,u,pw9);"},
      {R"(setAccMetric {"Mode":1,"NetworkType":3,"EnableSocksProxy":true,"SocksProxyServer":"s:1","x":[1]})",
       kMetric, "OK\n", "Acc(1,false,3,true,s:1,,);"},
      {R"(setAccMetric {"Mode":"1"})", kMetric,
       "unknown metric event {\"Mode\":\"1\"}, err: cannot decode string into field "
       "MetricAccEvent.Mode of type int\n",
       ""},
      {"setAccMetric", kMetric, "", ""},
      {R"(setAccMetric {"Mode":1})", kInst, "", ""},
      {R"(setPhyMetric {"isMaster":true,"ifname":"eth0","status":true,"ip":"10.0.0.2","networkType":1})",
       kMetric, "OK\n", "Phy(true,eth0,true,10.0.0.2,1);"},
      {R"(setPhyMetric {"Status":1})", kMetric,
       "unknown metric event {\"Status\":1}, err: cannot decode number into field "
       "MetricPhyEvent.Status of type bool\n",
       ""},
      {"setPhyMetric [1]", kMetric,
       "unknown metric event [1], err: cannot decode array into a MetricPhyEvent record\n", ""},
      {"setPhyMetric", kMetric, "", ""},
      // Unknown words, letter case and a kept carriage return included.
      {"memStats\r", kBoth, "receive unknown module: memStats\r\n", ""},
      {"foo bar", kBoth, "receive unknown module: foo\n", ""},
      {"", kBoth, "receive unknown module: \n", ""},
      {" dumpCIDs", kBoth, "receive unknown module: \n", ""},
      {"DumpCIDs", kBoth, "receive unknown module: DumpCIDs\n", ""},
      {"closeCID 1", kBoth, "receive unknown module: closeCID\n", ""},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh log and core for each row, so neither calls nor state carry over from the row
    // before.
    DispatchCalls calls;
    DispatchFakeCore core(calls);
    // With kBoth, 3 & 1 and 3 & 2 are both nonzero and both fakes are set; with kNone both
    // pointers stay null.
    if (c.with & kInst) core.inst = std::make_shared<DispatchFakeInstance>(calls);
    if (c.with & kMetric) core.metric = std::make_shared<DispatchFakeMetric>(calls);
    EXPECT_EQ(ClientCliReply(core, c.line), c.reply);
    // Compared even when the reply is empty, because a silent command may still have made a call:
    // "getMetric Bonding" replies nothing but must have asked for that mode.
    EXPECT_EQ(calls.text, c.calls);
  }
}

// Covers what the table cannot: a Stop that fails, whose error text plus a newline becomes the
// reply, and memStats, whose numbers change from run to run and are matched by shape.
TEST(ClientCliReply, StopSessionErrorAndMemStats) {
  DispatchCalls calls;
  DispatchFakeCore core(calls);
  core.inst = std::make_shared<DispatchFakeInstance>(calls, base::Error::New("MpCore not ready"));
  EXPECT_EQ(ClientCliReply(core, "stopSession"), "MpCore not ready\n");

  const std::string stats = ClientCliReply(core, "memStats");
  // Accepts a known label, a number with exactly two decimals and the unit, such as "Sys: 12.50
  // MB". It says nothing about order or repeats, which the label list below covers.
  const std::regex line(
      "^(Alloc|Sys|HeapSys|HeapInuse|HeapReleased|HeapIdle|StackInuse|StackSys)"
      ": [0-9]+\\.[0-9]{2} MB$");
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < stats.size()) {
    const size_t lf = stats.find('\n', start);
    // Fatal on purpose: without a newline lf is npos, and the substr and the step to the next line
    // would work on a wrong position. It also makes the last line end in a newline.
    ASSERT_NE(lf, std::string::npos);
    const std::string l = stats.substr(start, lf - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    labels.push_back(l.substr(0, l.find(':')));
    start = lf + 1;
  }
  // Fixes the order and the number of lines; a label that is missing, repeated or moved fails here
  // though its line matched the pattern.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Alloc", "Sys", "HeapSys", "HeapInuse", "HeapReleased",
                                      "HeapIdle", "StackInuse", "StackSys"}));
}

// showConfig without an Instance must be valid JSON whatever the gateway option holds.
TEST(ClientCliReply, ShowConfigEscapesGatewayList) {
  // In turn: a quote, a text that tries to close its string and add members of its own, control
  // characters, a NUL byte, a byte that is not UTF-8, and an empty list. The explicit length 8
  // keeps the text after the NUL, which a plain C string would cut off at 3.
  const std::string lists[] = {"a\"b",          "x\\\"}, \"ready\": true, \"y\": \"",
                               "tab\there\nnl", std::string("nul\0byte", 8),
                               "bad\xff utf8",  ""};
  for (const std::string& gw : lists) {
    DispatchCalls calls;
    DispatchFakeCore core(calls);
    core.gateways = gw;
    const std::string reply = ClientCliReply(core, "showConfig");
    // With exceptions turned off, bad JSON comes back as a discarded value, which is no object, so
    // the next check fails and prints the reply.
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(j.is_object()) << reply;
    // If the second list broke out of its string, its "y" would appear as a third member and its
    // "ready" could turn the value true.
    EXPECT_EQ(j.size(), 2u) << reply;
    EXPECT_EQ(j["ready"], false);
    // The byte 0xff cannot occur in UTF-8, so that list cannot come back unchanged from a JSON
    // string; for it the test asks just for a valid object with the right members.
    if (gw.find('\xff') == std::string::npos) {
      EXPECT_EQ(j["GatewayList"], gw);
    }
  }
}

// No log line carries the argument of setAccMetric, whatever the command turns out to be.
TEST(ClientCliReply, AccMetricCredentialNeverLogged) {
  // A good event, a value of the wrong type, a tab or a carriage return right after the command
  // word, and an object that is not closed. The credential must stay out of the log on the failing
  // paths as well.
  const std::string lines[] = {
      R"(setAccMetric {"mode":0,"status":true,"socksPass":"pw9secret"})",
      R"(setAccMetric {"mode":"x","socksPass":"pw9secret"})",
      "setAccMetric\t{\"socksPass\":\"pw9secret\"}",
      "setAccMetric\r {\"socksPass\":\"pw9secret\"}",
      R"(setAccMetric {"socksPass":"pw9secret")",
  };
  for (const std::string& l : lines) {
    SCOPED_TRACE(l);
    DispatchCalls calls;
    DispatchFakeCore core(calls);
    core.metric = std::make_shared<DispatchFakeMetric>(calls);
    base::LogCapture cap;
    (void)ClientCliReply(core, l);
    const auto msgs = cap.Messages();
    ASSERT_FALSE(msgs.empty());
    // The first message names the command alone in all five cases, also where a tab or a carriage
    // return follows the word.
    EXPECT_EQ(msgs[0], "recv msg setAccMetric");
    // Looks at the log and not at the reply: as the command table shows, a failed decode repeats
    // the given JSON in its reply.
    for (const std::string& m : msgs) EXPECT_EQ(m.find("pw9secret"), std::string::npos) << m;
  }
}

// The counterpart to the credential test: other commands are logged with their arguments. The core
// has neither instance nor metric server, and the line must be logged all the same.
TEST(ClientCliReply, LogsLineAndUnknownWord) {
  DispatchCalls calls;
  DispatchFakeCore core(calls);
  base::LogCapture cap;
  (void)ClientCliReply(core, "setPhyMetric {}");
  (void)ClientCliReply(core, "nosuch a b");
  (void)ClientCliReply(core, "freeOSMem");
  const auto msgs = cap.Messages();
  // An unknown command is logged twice, first as the full line received and then by its first
  // word.
  EXPECT_EQ(msgs, (std::vector<std::string>{"recv msg setPhyMetric {}", "recv msg nosuch a b",
                                            "receive unknown module: nosuch", "recv msg freeOSMem",
                                            "run freeOSMem"}));
  // The unknown word is the one message at error level; receiving a line and running freeOSMem log
  // below it.
  EXPECT_EQ(cap.Messages(base::LogLevel::kError),
            (std::vector<std::string>{"receive unknown module: nosuch"}));
}

// Prints ids in hexadecimal, so the call text shows the number the dispatcher parsed and not the
// spelling it was given.
class DispatchFakeSessions final : public CliSessions {
 public:
  DispatchCalls& calls;
  explicit DispatchFakeSessions(DispatchCalls& c) : calls(c) {}
  std::string DumpSession(uint64_t id, std::string_view kind) override {
    calls.Add(base::Sprintf("DumpSession(%x,%s)", id, kind));
    return base::Sprintf("%s of %x\n", kind, id);
  }
  base::Error CloseSession(uint64_t id) override {
    calls.Add(base::Sprintf("CloseSession(%x)", id));
    // One fixed id fails, which lets the table reach the error reply of closeCID; other ids close
    // without error.
    if (id == 0xdead) return base::Error::New("session dead not found");
    return {};
  }
};

TEST(ServerCliReply, CommandTable) {
  // closeCID with no id or one that is not hexadecimal must answer without calling CloseSession,
  // while a dump without an id asks for session 0 and one with a bad id does nothing. "1A2b" comes
  // back as "1a2b" because the reply prints the parsed number. Unlike the client's replies, the
  // closeCID and unknown command replies carry no newline at the end.
  const DispatchCase cases[] = {
      {"closeCID", 0, "closeCID need CID", ""},
      {"closeCID zz", 0, "closeCID need CID", ""},
      {"closeCID 1A2b", 0, "close CID 1a2b success", "CloseSession(1a2b);"},
      {"closeCID dead", 0, "close CID dead failed: session dead not found", "CloseSession(dead);"},
      {"dumpCIDs", 0, "CID of 0\n", "DumpSession(0,CID);"},
      {"dumpPathStats ff", 0, "path of ff\n", "DumpSession(ff,path);"},
      {"dumpStreamStats 10", 0, "stream of 10\n", "DumpSession(10,stream);"},
      {"dumpStreamStats nothex", 0, "", ""},
      {"freeOSMem", 0, "", ""},
      {"showConfig", 0, "receive unknown module: showConfig", ""},
      {"memStats\r", 0, "receive unknown module: memStats\r", ""},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.line);
    DispatchCalls calls;
    DispatchFakeSessions s(calls);
    EXPECT_EQ(ServerCliReply(s, c.line), c.reply);
    EXPECT_EQ(calls.text, c.calls);
  }
  DispatchCalls calls;
  DispatchFakeSessions s(calls);
  // rfind from position 0 can match just at the start, so this is a prefix test; the value after
  // the label varies.
  EXPECT_EQ(ServerCliReply(s, "memStats").rfind("Alloc: ", 0), 0u);
}

}  // namespace
}  // namespace corvane::clisock
