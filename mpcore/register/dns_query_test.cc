#include "mpcore/register/dns_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::register_ {
namespace {

// Takes ints so that values such as 0xAA can be listed without a narrowing error, and keeps zero
// bytes, which a plain string literal would stop at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(DnsQuery, QueryBytes) {
  auto q = BuildDNSQuery("gw.test", 0xAAAA);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, Bytes({0xAA, 0xAA, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'g', 'w', 4, 't', 'e',
                       's', 't', 0, 0, 1, 0, 1}));
  EXPECT_EQ(*BuildDNSQuery("gw.test.", 0xAAAA), *q);
  // The first two names are empty once a final dot is dropped, the next two hold an empty label,
  // 64 is one above the label limit, and 300 is above the name limit.
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "a..b", ".a", std::string(64, 'x') + ".t", std::string(300, 'a')}) {
    EXPECT_FALSE(BuildDNSQuery(bad, 1).ok()) << bad;
  }
  EXPECT_TRUE(BuildDNSQuery(std::string(63, 'x') + ".t", 1).ok());
}

// A reply to `q` with the given header bytes 2..3 and answer records appended.
std::string Reply(const std::string& q, int flags2, int flags3, int answers,
                  const std::string& records) {
  // The query already carries the ID, the question count and the question, so only flags and
  // answer count change. The count goes into the low byte alone and must stay below 256.
  std::string r = q;
  r[2] = static_cast<char>(flags2);
  r[3] = static_cast<char>(flags3);
  r[6] = 0;
  r[7] = static_cast<char>(answers);
  return r + records;
}

// 0xC0, 12 is a compression pointer to offset 12, where the question's name begins right after the
// header.
const std::string kA1 = Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 7});
// A type 5 record (CNAME), which the parser has to step over by its data length of 2.
const std::string kCname = Bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 12});
// An answer whose owner name is written out rather than compressed.
const std::string kA2Long = Bytes({2, 'g', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1, 0, 0, 0, 60,
                                   0, 4, 127, 0, 0, 8});

TEST(DnsQuery, ReplyParsing) {
  const std::string q = *BuildDNSQuery("gw.test", 0x1234);
  // Damage among the records still gives ok with the addresses read before it, while a bad header
  // gives an error. The cut record keeps one of its four data bytes; the one after it claims 255
  // bytes and has none.
  struct {
    const char* name;
    std::string reply;
    bool ok;
    std::vector<std::string> want;
  } table[] = {
      {"one A", Reply(q, 0x81, 0x80, 1, kA1), true, {"127.0.0.7"}},
      {"CNAME then A, long name", Reply(q, 0x81, 0x80, 3, kCname + kA1 + kA2Long), true,
       {"127.0.0.7", "127.0.0.8"}},
      {"count above the records", Reply(q, 0x81, 0x80, 9, kA1), true, {"127.0.0.7"}},
      {"record cut short", Reply(q, 0x81, 0x80, 2, kA1 + kA1.substr(0, 13)), true, {"127.0.0.7"}},
      {"data length past the end", Reply(q, 0x81, 0x80, 1, kA1.substr(0, 11) + "\xff"), true, {}},
      {"NXDOMAIN", Reply(q, 0x81, 0x83, 0, ""), false, {}},
      {"not a reply", Reply(q, 0x01, 0x00, 1, kA1), false, {}},
      {"short", q.substr(0, 11), false, {}},
  };
  for (const auto& t : table) {
    auto got = ParseDNSReply(q, t.reply);
    EXPECT_EQ(got.ok(), t.ok) << t.name;
    if (got.ok()) {
      EXPECT_EQ(*got, t.want) << t.name;
    }
  }
  std::string otherId = Reply(q, 0x81, 0x80, 1, kA1);
  otherId[1] = 0x35;
  EXPECT_FALSE(ParseDNSReply(q, otherId).ok());
  // The ID matches here, so only the comparison of the question can refuse it.
  std::string otherQuestion = Reply(*BuildDNSQuery("gx.test", 0x1234), 0x81, 0x80, 1, kA1);
  EXPECT_FALSE(ParseDNSReply(q, otherQuestion).ok());
}

// Entries whose lists differ in length: only entries that exist are rewritten.
TEST(DnsQuery, EdgeNamesWithShortDetectList) {
  Access a;
  AccessInfo edge;
  edge.PublicAddr = "localhost:4433";
  edge.LineType = 1;
  AccessInfo plain;
  plain.PublicAddr = "127.0.0.9:443";
  plain.LineType = 1;
  AccessInfo off;
  off.PublicAddr = "localhost:1";
  // Only edge is looked up: plain already holds an address, and off keeps its default line type.
  // Edge sits at index 2, which DetectInfos does not have.
  a.PublicInfos = {plain, off, edge};
  a.DetectInfos = {plain};
  ASSERT_FALSE(ChangedQDDomainToIP(a));
  // More than three are possible, because a second, different address of localhost appends a copy.
  ASSERT_GE(a.PublicInfos.size(), 3u);
  EXPECT_EQ(a.PublicInfos[0].PublicAddr, "127.0.0.9:443");
  EXPECT_EQ(a.PublicInfos[1].PublicAddr, "localhost:1");
  EXPECT_EQ(a.PublicInfos[2].PublicAddr, "127.0.0.1:4433");
  EXPECT_EQ(a.DetectInfos[0].PublicAddr, "127.0.0.9:443");
  AccessInfo bad;
  // The split into host and port fails before a lookup is tried.
  bad.PublicAddr = "no-port";
  bad.LineType = 3;
  a.PublicInfos = {bad};
  EXPECT_TRUE(ChangedQDDomainToIP(a));
}

}  // namespace
}  // namespace corvane::register_
