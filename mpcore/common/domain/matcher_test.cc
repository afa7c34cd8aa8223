#include "mpcore/common/domain/matcher.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane::domain {
namespace {

TEST(DomainMatcherTest, ListForms) {
  auto m = Matcher::NewMatcher({"exact.test", "p.q.r"}, {"q.r", ".s.t", ""});
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"q.r", true},     {"p.q.r", true},  {"r.p.q.r", true}, {".q.r", true},
      {"pq.r", false},   {"r", false},     {"P.Q.R", false},  {"p.s.t", true},
      {".s.t", true},    {"s.t", false},   {"exact.test", true}, {"a.exact.test", false},
      {"xact.test", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(c.name), c.want) << c.name;
  EXPECT_FALSE(Matcher::NewMatcher({}, {}).Match(""));
  EXPECT_FALSE(Matcher::NewMatcher({}, {}).Match("a"));
}

TEST(DomainMatcherTest, ReversalByCharacter) {
  EXPECT_EQ(reverseDomain("ab.c"), "c.ba");
  EXPECT_EQ(reverseDomain("\xc3\xa9.x"), "x.\xc3\xa9");          // é kept whole
  EXPECT_EQ(reverseDomain("a\xff" "b"), "b\xff" "a");            // an invalid byte alone
  EXPECT_EQ(reverseDomain("\xe2\x82"), "\x82\xe2");              // a cut character: two bytes
  EXPECT_EQ(reverseDomain("\xed\xa0\x80"), "\x80\xa0\xed");      // a surrogate is invalid
  EXPECT_EQ(reverseDomain("\xf0\x9f\x98\x80z"), "z\xf0\x9f\x98\x80");
  auto m = Matcher::NewMatcher({"\xe4\xbe\x8b.\xe6\xb5\x8b\xe8\xaf\x95"}, {"\xff.bad"});
  EXPECT_TRUE(m.Match("\xe4\xbe\x8b.\xe6\xb5\x8b\xe8\xaf\x95"));
  EXPECT_TRUE(m.Match("x.\xff.bad"));
  EXPECT_FALSE(m.Match("\xe4\xbe\x8b.\xe6\xb5\x8b"));
}

// The models the trie must agree with. For valid UTF-8: exact entries, and suffix entries
// matching their dotted tails. With invalid bytes the reversal is not one-to-one (the bytes
// C3 80 reversed as two lone bytes read as one character), so there the model compares the
// reversed texts, with a suffix entry's reversed tail as a prefix.
bool Naive(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes,
           const std::string& name, bool reversed) {
  auto same = [&](const std::string& a, const std::string& b) {
    return reversed ? reverseDomain(a) == reverseDomain(b) : a == b;
  };
  auto under = [&](const std::string& n, const std::string& tail) {
    if (reversed) return reverseDomain(n).starts_with(reverseDomain(tail));
    return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const auto& d : domains) {
    if (same(name, d)) return true;
  }
  for (const auto& s : suffixes) {
    if (s.empty()) continue;
    if (s.front() != '.' && same(name, s)) return true;
    if (under(name, s.front() == '.' ? s : "." + s)) return true;
  }
  return false;
}

// Names of a few labels from a small alphabet with multi-byte characters and, when asked,
// invalid bytes (the trie's suffix mark sorts first only among bytes from 0x0E up, so names
// stay above it).
std::string RandomName(std::mt19937_64& rng, bool invalid) {
  static const std::vector<std::string> valid = {"a", "b", "c", "ab", "\xc3\xa9", "\xe4\xbe\x8b",
                                                 "\xf0\x9f\x98\x80", "-", "A"};
  static const std::vector<std::string> bad = {"\xff", "\x80", "\xc3", "\xe2\x82"};
  std::string out;
  int labels = 1 + rng() % 4;
  for (int l = 0; l < labels; ++l) {
    if (l > 0 || rng() % 10 == 0) out += '.';
    int n = 1 + rng() % 3;
    for (int i = 0; i < n; ++i) {
      out += invalid && rng() % 3 == 0 ? bad[rng() % bad.size()] : valid[rng() % valid.size()];
    }
  }
  return out;
}

TEST(DomainMatcherTest, AgreesWithNaiveModels) {
  std::mt19937_64 rng(20261215);
  size_t checked = 0, matched = 0;
  for (int round = 0; round < 60; ++round) {
    bool invalid = round % 2 == 1;
    std::vector<std::string> domains, suffixes;
    for (int i = rng() % 30; i > 0; --i) domains.push_back(RandomName(rng, invalid));
    for (int i = rng() % 30; i > 0; --i) suffixes.push_back(RandomName(rng, invalid));
    auto m = Matcher::NewMatcher(domains, suffixes);
    for (int i = 0; i < 2000; ++i) {
      std::string n = RandomName(rng, invalid);
      // Also ask for the entries themselves and names under them.
      if (i % 4 == 0 && !suffixes.empty()) n = n + "." + suffixes[rng() % suffixes.size()];
      if (i % 4 == 1 && !domains.empty()) n = domains[rng() % domains.size()];
      bool want = Naive(domains, suffixes, n, invalid);
      ASSERT_EQ(m.Match(n), want) << "round " << round << " name " << testing::PrintToString(n);
      matched += want;
      ++checked;
    }
  }
  EXPECT_GT(matched, checked / 10);  // the draw reaches both answers
}

}  // namespace
}  // namespace corvane::domain
