// The one UTF-8 decoder and rune escaper behind every quoting routine (the formatter's Go
// literals, the log line's quoted values, handshake tag values). Each caller keeps its own
// rule of which runes stay bare; the decoding and the escape forms are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// The rune at the start of `s` as Go reads UTF-8: an invalid, overlong, surrogate or truncated
// sequence (or an empty `s`) is U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t* width);
// Runes in `s`, each bad byte counting as one.
size_t RuneCount(std::string_view s);
// UTF-8 of r; an invalid code point is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Writes r for a literal delimited by `quote`: the quote and the backslash get a backslash;
// a rune `bare` accepts is written as itself; then \a \b \f \n \r \t \v, "\xNN" below 0x20 and
// for 0x7F, "\uNNNN" or "\UNNNNNNNN" above (an invalid code point as \ufffd).
using BareRune = bool (*)(char32_t);
void AppendEscapedRune(std::string& out, char32_t r, char quote, BareRune bare);
// "\xNN" for a byte that is no rune.
void AppendByteEscape(std::string& out, uint8_t b);

}  // namespace base
