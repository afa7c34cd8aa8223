// Handshake message tags: four bytes read as a little-endian number; shorter names are
// padded with zero bytes, so three-letter tags sort before four-letter ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.h"

namespace quic::handshake {

using Tag = uint32_t;
using TagMap = std::map<Tag, base::Bytes>;

constexpr Tag MakeTag(const char (&s)[4]) {
  return static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16;
}
constexpr Tag MakeTag(const char (&s)[5]) {
  return static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

}  // namespace quic::handshake
