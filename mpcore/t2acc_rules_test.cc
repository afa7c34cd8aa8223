/*
 * Checks how T2AccRules turns configured prefix and domain lists, plus addresses learnt from DNS
 * replies, into a verdict for one address. Match returning true means the address is exempted and
 * goes direct; false means it is not. The table test feeds lookups through Update and then probes
 * Match, while the sniff tests post raw replies to the proxy layer, whose queue is read by the
 * consumer that StartDNSSniff starts. That path is asynchronous, so those tests poll with a time
 * limit instead of checking once.
 */
#include "mpcore/t2acc_rules.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/log_capture.h"

namespace corvane::core {
namespace {

// An address in the byte form it is given in: "4:" keeps 4 bytes, otherwise the parser's form
// (16 bytes, IPv4 mapped), as LookupIP hands IPv4 addresses over.
base::net::IP T2TestIP(std::string_view text) {
  bool four = text.starts_with("4:");
  auto ip = base::net::IP::Parse(four ? text.substr(2) : text);
  EXPECT_TRUE(ip.has_value()) << text;
  // EXPECT_TRUE records a failure but carries on, so the empty optional must be caught here before
  // it is dereferenced.
  if (!ip) return {};
  if (four) {
    // Text after the marker must be IPv4, because the result of To4 is dereferenced unchecked.
    auto b = *ip->To4();
    return base::net::IP::V4(b[0], b[1], b[2], b[3]);
  }
  return *ip;
}

using T2ListField = std::vector<std::string> T2Lists::*;
// Pointers to members let a table case name just the lists it fills.
constexpr T2ListField kT2IPBlack = &T2Lists::T2AccIPPrefixBlacklist;
constexpr T2ListField kT2IPWhite = &T2Lists::T2AccIPPrefixWhitelist;
constexpr T2ListField kT2DomainBlack = &T2Lists::T2AccDomainBlacklist;
constexpr T2ListField kT2DomainWhite = &T2Lists::T2AccDomainWhitelist;
constexpr T2ListField kT2SuffixBlack = &T2Lists::T2AccDomainSuffixBlacklist;
constexpr T2ListField kT2SuffixWhite = &T2Lists::T2AccDomainSuffixWhitelist;

// Lists that are not named stay empty. Naming a field twice keeps the later vector, since each
// entry is assigned, not appended.
T2Lists T2TestLists(std::vector<std::pair<T2ListField, std::vector<std::string>>> fields) {
  T2Lists l;
  for (auto& [field, v] : fields) l.*field = std::move(v);
  return l;
}

bool T2LogHas(const base::LogCapture& cap, const std::string& line) {
  // Held in a local so that begin and end belong to the same container. The comparison is on whole
  // lines, not substrings.
  auto msgs = cap.Messages();
  return std::find(msgs.begin(), msgs.end(), line) != msgs.end();
}

// One Update call; the addresses use the notation of T2TestIP.
struct T2LookupStep {
  std::string domain;
  std::vector<std::string_view> ips;
};
struct T2Probe {
  std::string_view ip;
  bool direct;
};

TEST(T2AccRulesTest, AdmissionTable) {
  struct Case {
    const char* name;
    T2Lists lists;
    // Passed to Match as its second argument. When it is false, even a blacklisted address must
    // give false.
    bool t2On;
    std::vector<T2LookupStep> lookups;
    std::vector<T2Probe> probes;
    std::vector<std::string> logLines;  // each must appear exactly as written
  } cases[] = {
      {"switch off: nothing exempted whatever the lists hold",
       T2TestLists({{kT2IPBlack, {"192.0.2.0/24"}}}),
       false,
       {{"x.t2acc", {"192.0.2.1"}}},
       {{"4:192.0.2.1", false}, {"4:198.51.100.1", false}, {"2001:db8::1", false}},
       {"[T2-Rule] Add Dynamic IP Blacklist x.t2acc[192.0.2.1]"}},
      {"on, all lists empty: everything direct",
       {},
       true,
       {{"example.test", {"192.0.2.1"}}},
       {{"4:192.0.2.1", true}, {"192.0.2.1", true}, {"2001:db8::1", true}},
       {"[DNS] example.test [192.0.2.1]"}},
      {"static /24 whitelist: inside accelerated, outside direct",
       T2TestLists({{kT2IPWhite, {"192.0.2.0/24"}}}),
       true,
       {},
       {{"4:192.0.2.200", false}, {"4:192.0.3.1", true}},
       {"[T2-Rule] Match Static IP Whitelist 192.0.2.200"}},
      {"whitelisted name: its looked-up addresses accelerated, later flows too",
       T2TestLists({{kT2DomainWhite, {"example.test"}}}),
       true,
       {{"example.test", {"192.0.2.1", "2001:db8::1"}}, {"other.test", {"192.0.2.9"}}},
       {{"192.0.2.1", false},
        {"4:192.0.2.1", false},
        {"2001:db8::1", false},
        {"4:192.0.2.9", true}},
       {"[DNS] example.test [192.0.2.1 2001:db8::1]",
        "[T2-Rule] Add Dynamic IP Whitelist example.test[192.0.2.1 2001:db8::1]",
        "[T2-Rule] Match Dynamic IP Whitelist example.test[192.0.2.1]"}},
      {"name in both domain lists: both dynamic lists, direct",
       T2TestLists({{kT2DomainBlack, {"both.test"}}, {kT2SuffixWhite, {"both.test"}}}),
       true,
       {{"both.test", {"4:203.0.113.5"}}},
       {{"4:203.0.113.5", true}},
       {"[T2-Rule] Add Dynamic IP Blacklist both.test[203.0.113.5]",
        "[T2-Rule] Add Dynamic IP Whitelist both.test[203.0.113.5]",
        "[T2-Rule] Match Dynamic IP Blacklist both.test[203.0.113.5]"}},
      {"suffix whitelist matches names below it, not look-alikes",
       T2TestLists({{kT2SuffixWhite, {"cdn.test"}}}),
       true,
       {{"a.cdn.test", {"4:198.51.100.1"}}, {"xcdn.test", {"4:198.51.100.2"}}},
       {{"4:198.51.100.1", false}, {"4:198.51.100.2", true}},
       {}},
      {"whitelisted and statically blacklisted: direct",
       T2TestLists({{kT2IPBlack, {"10.1.0.0/16"}}, {kT2IPWhite, {"10.0.0.0/8"}}}),
       true,
       {},
       {{"4:10.1.2.3", true}, {"4:10.2.0.1", false}},
       {"[T2-Rule] Match Static IP Blacklist 10.1.2.3"}},
      {"names under .t2acc feed both lists; a bare t2acc name does not",
       T2TestLists({{kT2IPWhite, {"203.0.113.0/24"}}}),
       true,
       {{"cdn.t2acc", {"4:203.0.113.7"}},
        {"t2acc", {"4:203.0.113.8"}},
        {".t2acc", {"4:203.0.113.9"}}},
       {{"4:203.0.113.7", true},
        {"4:203.0.113.8", false},
        {"4:203.0.113.9", true},
        {"4:203.0.113.10", false}},
       {"[T2-Rule] Add Dynamic IP Whitelist cdn.t2acc[203.0.113.7]",
        "[T2-Rule] Add Dynamic IP Blacklist cdn.t2acc[203.0.113.7]"}},
      {"16-byte IPv4 meets no IPv4 prefix, but the dynamic list finds it by its text",
       T2TestLists({{kT2IPWhite, {"192.0.2.0/24"}}, {kT2DomainWhite, {"dyn.test"}}}),
       true,
       {{"dyn.test", {"4:198.51.100.20"}}},
       {{"192.0.2.1", true}, {"4:192.0.2.1", false}, {"198.51.100.20", false}},
       {"[T2-Rule] Match Dynamic IP Whitelist dyn.test[198.51.100.20]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before Init and Update, because some expected lines are written by the lookups and
    // not by the probes.
    base::LogCapture cap(base::LogLevel::kDebug);
    T2AccRules rules;
    // Init returns an error that tests false on success. A failure here ends the whole table, not
    // just this case.
    ASSERT_FALSE(rules.Init(c.lists));
    for (const auto& step : c.lookups) {
      std::vector<base::net::IP> ips;
      for (auto t : step.ips) ips.push_back(T2TestIP(t));
      rules.Update(step.domain, ips);
    }
    // Probes must run before the log check, since the "Match ..." lines are written by these
    // calls.
    for (const auto& p : c.probes) EXPECT_EQ(rules.Match(T2TestIP(p.ip), c.t2On), p.direct) << p.ip;
    for (const auto& line : c.logLines) EXPECT_TRUE(T2LogHas(cap, line)) << line;
  }
}

TEST(T2AccRulesTest, InvalidPrefixFailsWithTheMatchersError) {
  // One object serves all the Init calls, so that the last check can see what the failed ones did
  // to its state.
  T2AccRules rules;
  ASSERT_FALSE(rules.Init(T2TestLists({{kT2IPWhite, {"192.0.2.0/24"}}})));
  struct Case {
    T2Lists lists;
    std::string want;
  } cases[] = {
      {T2TestLists({{kT2IPBlack, {"10.0.0.0/8", "example.test"}}}),
       "invalid CIDR address: example.test"},
      {T2TestLists({{kT2IPWhite, {"192.0.2.0/33"}}}), "invalid CIDR address: 192.0.2.0/33"},
  };
  for (const auto& c : cases) {
    auto err = rules.Init(c.lists);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  // The failed builds left the earlier lists in force.
  EXPECT_FALSE(rules.Match(T2TestIP("4:192.0.2.1"), true));
}

// A DNS reply for `name` (two labels) with one A record.
base::Bytes T2DnsReply(std::string_view label1, std::string_view label2, std::string_view a) {
  auto hexOf = [](std::string_view s) {
    return base::HexEncode(base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  char lens[8];
  std::string hex = "123481800001000100000000";
  // A DNS name puts a length byte before each label, written here as two hex digits: "example"
  // becomes 07 followed by 6578616d706c65.
  snprintf(lens, sizeof lens, "%02zx", label1.size());
  hex += lens + hexOf(label1);
  snprintf(lens, sizeof lens, "%02zx", label2.size());
  hex += lens + hexOf(label2);
  hex += "0000010001c00c000100010000003c0004";
  // To4 accepts both notations of T2TestIP, but the address must be IPv4, as its four bytes are
  // read unchecked.
  auto ip = T2TestIP(a).To4();
  hex += base::HexEncode(base::ByteSpan(ip->data(), 4));
  base::Bytes m;
  EXPECT_TRUE(base::HexDecode(hex, m));
  return m;
}

// Threads of this process with the sniff consumer's name, once that count has settled on
// `want` (a thread names itself when it starts, and leaves the task list just after its join),
// or what it is after a bounded wait.
int T2SniffConsumerThreads(int want) {
  int n = -1;
  // Each round counts afresh, and up to 2000 sleeps of 1 ms bound the wait to a little over two
  // seconds.
  for (int round = 0; round < 2000; ++round) {
    n = 0;
    DIR* d = opendir("/proc/self/task");
    // -1 equals no expected count, so an unreadable task list cannot pass for "no consumers".
    if (!d) return -1;
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread may end between the listing and this open; the name then stays empty and is not
      // counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "t2-dns-sniff") ++n;
    }
    closedir(d);
    if (n == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return n;
}

// Waits (bounded) until `rules` admits `ip` for acceleration.
bool T2WaitAccelerated(const T2AccRules& rules, const base::net::IP& ip) {
  for (int i = 0; i < 5000; ++i) {
    // Match is true for direct, so the wait ends on the first false.
    if (!rules.Match(ip, true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The sniff registration belongs to the proxy layer and not to a test's own objects, so it is
// reset on both sides of each test to keep one test's queue out of the next.
class T2SniffTest : public ::testing::Test {
 protected:
  void SetUp() override { proxy::ResetDNSSniffForTest(); }
  void TearDown() override { proxy::ResetDNSSniffForTest(); }
};

TEST_F(T2SniffTest, SniffedRepliesFeedTheListsAndARestartLeavesOneConsumer) {
  {
    // The inner scope destroys the rules before the final count, which expects their consumer
    // thread to be gone.
    T2AccRules rules;
    ASSERT_FALSE(rules.Init(T2TestLists({{kT2SuffixWhite, {"example.test"}}})));
    rules.StartDNSSniff();
    proxy::SniffDNSPayload(T2DnsReply("a", "example", "192.0.2.1"));  // not under the suffix
    proxy::SniffDNSPayload(T2DnsReply("example", "test", "192.0.2.2"));
    EXPECT_TRUE(T2WaitAccelerated(rules, T2TestIP("4:192.0.2.2")));
    EXPECT_EQ(T2SniffConsumerThreads(1), 1);

    // Started again with no stop in between: the new consumer has to replace the first one, not
    // join it.
    rules.StartDNSSniff();
    proxy::SniffDNSPayload(T2DnsReply("example", "test", "192.0.2.3"));
    EXPECT_TRUE(T2WaitAccelerated(rules, T2TestIP("4:192.0.2.3")));  // the new consumer runs
    EXPECT_EQ(T2SniffConsumerThreads(1), 1);  // and the first one ended with its queue
    EXPECT_TRUE(rules.Match(T2TestIP("4:192.0.2.1"), true));
  }
  EXPECT_EQ(T2SniffConsumerThreads(0), 0);
}

TEST_F(T2SniffTest, FullQueueDropsTheReplyWithAWarning) {
  // The proxy layer posts without waiting; nothing reads this queue, as when the consumer
  // falls behind.
  auto queue = std::make_shared<base::Chan<proxy::DnsSniffData>>(kDnsSniffQueueRoom);
  proxy::RegisterDNSSniffDataChan(queue);
  base::LogCapture cap(base::LogLevel::kWarning);
  auto reply = T2DnsReply("example", "test", "192.0.2.1");
  for (size_t i = 0; i < kDnsSniffQueueRoom; ++i) proxy::SniffDNSPayload(reply);
  // The literal pins the queue's room, so changing kDnsSniffQueueRoom has to be a deliberate
  // change here as well.
  EXPECT_EQ(queue->Size(), 100u);
  EXPECT_TRUE(cap.Messages().empty());
  proxy::SniffDNSPayload(reply);
  EXPECT_EQ(queue->Size(), 100u);
  // Comparing the whole vector also proves that the one reply too many gave exactly one warning.
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"DnsSniffDataChan is full"});
}

// Flows read and write the dynamic lists from many tasks while the sniff consumer writes them.
TEST_F(T2SniffTest, ConcurrentUpdatesAndMatches) {
  base::LogCapture cap(base::LogLevel::kInfo);  // the lines are made, but kept off the output
  T2AccRules rules;
  // Names at b.w.test fall under both suffixes, so they land in both dynamic lists and the
  // blacklist decides.
  ASSERT_FALSE(
      rules.Init(T2TestLists({{kT2SuffixBlack, {"b.w.test"}}, {kT2SuffixWhite, {"w.test"}}})));
  rules.StartDNSSniff();
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it; the rules can be shared
    // by reference as they outlive the joined threads.
    threads.emplace_back([&rules, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto ip = base::net::IP::V4(10, uint8_t(t), uint8_t(i >> 8), uint8_t(i));
        // Every fourth address goes direct: i = 4 uses b.w.test, while i = 5 uses h5.w.test, which
        // is only whitelisted.
        std::string name = (i % 4 == 0 ? "b.w.test" : "h" + std::to_string(i) + ".w.test");
        // Stored in 16-byte form but matched below in 4-byte form, which works because the dynamic
        // lists go by the address text.
        rules.Update(name, {ip.To16()});
        (void)rules.Match(ip, true);
        (void)rules.Match(base::net::IP::V4(10, uint8_t((t + 1) % kThreads), 0, uint8_t(i)), true);
        // Runs at i = 0, 50, 100 and 150, so four threads post 16 replies, well within the queue's
        // room of 100, and none is dropped.
        if (i % 50 == 0) proxy::SniffDNSPayload(T2DnsReply("w", "test", "192.0.2.50"));
      }
    });
  }
  // Verdicts are checked only after the join, when every thread's own updates are complete.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto ip = base::net::IP::V4(10, uint8_t(t), uint8_t(i >> 8), uint8_t(i));
      EXPECT_EQ(rules.Match(ip, true), i % 4 == 0) << ip.String();
    }
  }
  // The consumer may still be working through the queue after the join, so this address is polled
  // for.
  EXPECT_TRUE(T2WaitAccelerated(rules, T2TestIP("4:192.0.2.50")));
}

}  // namespace
}  // namespace corvane::core
