/*
 * Checks decoding, counting and escaping with tables of inputs and expected results. The decoding
 * cases pair each rune with its width, and the escaping cases switch between predicates that keep
 * every rune bare or none. Byte escapes are checked separately, since they take no rune.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The runes and widths are those of Go's utf8.DecodeRuneInString for the same bytes.
TEST(Utf8Test, DecodeRuneAsGoReadsIt) {
  // The width matters as much as the rune: a genuine U+FFFD has width 3, while an error gives the
  // same rune with width 1.
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"", kRuneError, 1},
      {"a", 'a', 1},
      {"\xC2\xA0", 0xA0, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},      // U+FFFD itself
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},              // lone continuation
  };
  for (const auto& c : cases) {
    size_t w = 0;
    EXPECT_EQ(DecodeRune(c.in, &w), c.rune) << c.in;
    EXPECT_EQ(w, c.width) << c.in;
  }
  // The letter a, the three-byte 20AC, the stray 80 and z make four.
  EXPECT_EQ(RuneCount("a\xE2\x82\xAC\x80z"), 4u);
}

TEST(Utf8Test, EscapesWhatTheCallerDoesNotKeepBare) {
  auto none = [](char32_t) { return false; };
  auto all = [](char32_t) { return true; };
  struct Case {
    char32_t r;
    char quote;
    bool bare;
    const char* out;
  } cases[] = {
      {'"', '"', true, "\\\""},
      {'\'', '"', false, "\\u0027"},
      {'\'', '\'', false, "\\'"},
      {'\\', '"', true, "\\\\"},
      {'\n', '"', false, "\\n"},
      {'\v', '"', false, "\\v"},
      {0x01, '"', false, "\\x01"},
      {0x7F, '"', false, "\\x7f"},
      {0x85, '"', false, "\\u0085"},
      {0x20AC, '"', false, "\\u20ac"},
      {0x20AC, '"', true, "\xE2\x82\xAC"},
      {0x1F600, '"', false, "\\U0001f600"},
      {0xD800, '"', false, "\\ufffd"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The unary plus turns each captureless lambda into a function pointer, giving both branches
    // one common type that matches BareRune.
    AppendEscapedRune(out, c.r, c.quote, c.bare ? +all : +none);
    EXPECT_EQ(out, c.out) << static_cast<uint32_t>(c.r);
  }
  std::string b;
  AppendByteEscape(b, 0xFE);
  EXPECT_EQ(b, "\\xfe");
}

}  // namespace
}  // namespace base
