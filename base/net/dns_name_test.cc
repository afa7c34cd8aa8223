/*
 * Runs the name walker over a table of messages, each with a start and the expected end, taking in
 * both forms of ending, the refused label types and input that is cut short.
 */
#include "base/net/dns_name.h"

#include <gtest/gtest.h>

#include <string>

namespace base::net {
namespace {

TEST(DNSNameTest, SkipDNSName) {
  using namespace std::string_literals;
  // At 2 bytes a label, 127 labels and the closing zero make 255, the most allowed.
  std::string labels127, labels128;
  // "\x01" and "a" stay apart because "\x01a" would be read as the single byte 0x1a.
  for (int i = 0; i < 127; ++i) labels127 += "\x01"s + "a";
  labels128 = labels127 + "\x01"s + "a";
  const struct {
    std::string m;
    size_t pos;
    long end;  // -1: malformed
  } cases[] = {
      {"\x03www\x07"
       "example\x03"
       "com\x00"s,
       0, 17},
      {"\xc0\x0c"s, 0, 2},
      {"xx\x03www\xc0\x0c"s, 2, 8},
      {"\x00"s, 0, 1},
      {"\x40"s + std::string(64, 'a') + "\x00"s, 0, -1},  // label type 0x40
      {"\x80\x01"s, 0, -1},                               // label type 0x80
      {"\x03ww"s, 0, -1},
      {"\x03www"s, 0, -1},
      {"\xc0"s, 0, -1},
      {""s, 0, -1},
      {labels127 + "\x00"s, 0, 255},
      {labels128 + "\x00"s, 0, -1},  // 256 bytes on the wire
  };
  for (const auto& c : cases) {
    auto r = SkipDNSName(ByteSpan(reinterpret_cast<const uint8_t*>(c.m.data()), c.m.size()), c.pos);
    if (c.end < 0) {
      EXPECT_FALSE(r.ok()) << c.m.size();
    } else {
      ASSERT_TRUE(r.ok()) << c.m.size() << " " << r.error().Text();
      EXPECT_EQ(*r, static_cast<size_t>(c.end)) << c.m.size();
    }
  }
}

}  // namespace
}  // namespace base::net
