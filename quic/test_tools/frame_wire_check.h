// The checks every frame test makes of a frame's wire form, in one place so they cannot drift
// apart: the writer gives exactly the expected bytes, MinLength counts them, the parser reads
// them all back, and every proper prefix fails with an end-of-data error.
//
// A parser is anything callable as parse(reader, version) or parse(reader) that returns a
// base::Result of the frame; parsers with further arguments are wrapped in a lambda.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/test_tools/hex.h"

namespace quic::test_tools {

inline bool IsEndOfData(const base::Error& e) {
  return e.Is(base::ErrorKind::kEOF) || e.Is(base::ErrorKind::kUnexpectedEOF);
}

template <class Parse>
auto ParseWith(Parse& parse, base::ByteReader& r, protocol::VersionNumber version) {
  if constexpr (std::is_invocable_v<Parse&, base::ByteReader&, protocol::VersionNumber>) {
    return parse(r, version);
  } else {
    return parse(r);
  }
}

// What a proper prefix of a frame must give. Frames without a length field end with the
// packet, so their prefixes may parse as shorter frames.
enum class Prefix {
  kEndOfData,  // an end-of-data error
  kFails,      // some error (a length check may speak first)
  kUnchecked,
};

// Every proper prefix of `bytes` fails to parse, as `prefix` says.
template <class Parse>
void CheckEveryPrefixFails(base::ByteSpan bytes, protocol::VersionNumber version, Parse parse,
                           Prefix prefix = Prefix::kEndOfData) {
  if (prefix == Prefix::kUnchecked) return;
  for (size_t n = 0; n < bytes.size(); ++n) {
    base::ByteReader r(bytes.data(), n);
    auto p = ParseWith(parse, r, version);
    if (p.ok()) {
      ADD_FAILURE() << HexOf(bytes) << " cut at " << n << " parsed";
    } else if (prefix == Prefix::kEndOfData) {
      EXPECT_TRUE(IsEndOfData(p.error()))
          << HexOf(bytes) << " cut at " << n << ": " << p.error().Text();
    }
  }
}

struct FrameWire {
  FrameWire(protocol::VersionNumber v, std::string_view h,
            std::optional<protocol::ByteCount> min = std::nullopt, Prefix p = Prefix::kEndOfData)
      : version(v), hex(h), minLength(min), prefix(p) {}
  protocol::VersionNumber version;
  std::string_view hex;  // the whole frame; spaces allowed
  // What MinLength must give; the whole frame when empty (STREAM counts without its data).
  std::optional<protocol::ByteCount> minLength;
  Prefix prefix;
};

// Writes `f` and runs every check above on the bytes. Returns the parsed frame for the
// caller's field checks, or nothing after recording the failure.
template <class F, class Parse>
auto CheckFrameWire(F& f, const FrameWire& want, Parse parse) {
  using Parsed = std::decay_t<decltype(ParseWith(parse, std::declval<base::ByteReader&>(),
                                                 protocol::VersionNumber{})
                                           .value())>;
  std::optional<Parsed> out;
  SCOPED_TRACE(::testing::Message() << "version " << want.version << ", " << want.hex);
  base::Bytes b;
  if (base::Error e = f.Write(b, want.version)) {
    ADD_FAILURE() << "Write: " << e.Text();
    return out;
  }
  EXPECT_EQ(HexOf(b), HexOf(Hex(want.hex)));
  auto min = f.MinLength(want.version);
  if (!min.ok()) {
    ADD_FAILURE() << "MinLength: " << min.error().Text();
  } else {
    EXPECT_EQ(*min, want.minLength.value_or(b.size()));
  }
  CheckEveryPrefixFails(b, want.version, parse, want.prefix);
  base::ByteReader r(b);
  auto p = ParseWith(parse, r, want.version);
  if (!p.ok()) {
    ADD_FAILURE() << "parse: " << p.error().Text();
    return out;
  }
  EXPECT_EQ(r.Len(), 0u) << "the parser left bytes unread";
  out.emplace(std::move(p.value()));
  return out;
}

}  // namespace quic::test_tools
