// Byte literals for tests: Hex("0a 0b ff") gives the bytes; spaces and newlines between
// digits are ignored so vectors can be laid out readably. A bad literal fails the test
// where it is used rather than yielding silently short data.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace quic::test_tools {

inline base::Bytes Hex(std::string_view literal) {
  std::string digits;
  for (char c : literal) {
    if (c != ' ' && c != '\n' && c != '\t') digits += c;
  }
  base::Bytes out;
  EXPECT_TRUE(base::HexDecode(digits, out)) << "bad hex literal: " << literal;
  return out;
}

inline std::string HexOf(base::ByteSpan data) { return base::HexEncode(data); }

}  // namespace quic::test_tools
