/*
 * Checks the token code in layers: first the DER record, then the sealing around it, then the
 * cookie built from both, and last the rule that accepts or refuses a cookie. Encodings and the
 * derived key are held against Go and Python reference programs, because an encoder and a decoder
 * that share a mistake would still agree with each other. Times come from a manual clock that the
 * tests never move, so ages are exact to the second.
 */
#include "quic/internal/handshake/source_address_token.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "quic/internal/crypto/hkdf.h"
#include "quic/test_tools/handshake_test_util.h"

namespace quic::handshake {
namespace {

using base::Bytes;

// The parse result is dereferenced unchecked, so `ip` must be a literal that parses.
base::net::UDPAddr Addr(const char* ip, uint16_t port) {
  return {*base::net::IP::Parse(ip), port, ""};
}

// Each record is encoded and decoded back locally while the requests are collected; the bytes are
// then compared with Go's. `cases`, `args`, `ours` and `want` share one index, so the order of the
// requests matters.
TEST(TokenRecord, DerMatchesGoEncodingAsn1) {
  struct Case {
    size_t data_len;
    int64_t ts;
  };
  // The sizes sit on both sides of DER's length forms: 127 takes one length byte, 128 becomes 81
  // 80 and 256 becomes 82 01 00. The timestamps do the same for the sign bit: 127 is 7f, but 128
  // needs 00 80; -128 is 80, but -129 needs ff 7f.
  const std::vector<Case> cases = {
      {0, 0},
      {1, 1},
      {5, 127},
      {17, 128},
      {127, -1},
      {128, -128},
      {129, -129},
      {255, 255},
      {256, 256},
      {300, 1700000000},
      {1000, INT64_MAX},
      {3, INT64_MIN},
      {2, 0x7fffff},
      {2, -0x800000},
  };
  std::vector<std::string> args;
  std::vector<Bytes> ours;
  for (size_t i = 0; i < cases.size(); ++i) {
    TokenRecord t;
    for (size_t k = 0; k < cases[i].data_len; ++k)
      t.Data.push_back(static_cast<uint8_t>(k * 7 + i));
    t.Timestamp = cases[i].ts;
    // A request is the data in hex, a colon and the decimal timestamp: the first case gives ":0"
    // and the second "01:1".
    args.push_back(base::HexEncode(t.Data) + ":" + std::to_string(t.Timestamp));
    ours.push_back(MarshalTokenRecord(t));
    auto back = UnmarshalTokenRecord(ours.back());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->Data, t.Data);
    EXPECT_EQ(back->Timestamp, t.Timestamp);
  }
  REQUIRE_ORACLE(test_tools::OracleKind::kGo);
  auto want = testing::RunGoReference("token_oracle", args);
  ASSERT_FALSE(want.empty()) << "the Go reference token_oracle did not run";
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(base::HexEncode(ours[i]), want[i]) << args[i];
}

TEST(TokenRecord, DecodeVerdictsMatchGo) {
  // Malformed and odd encodings; Go's verdict (ERR or accepted) must be ours too.
  const std::vector<std::string> ders = {
      "3006040100020100",                // fine
      "300602010002",                    // wrong order
      "3006040100020200",                // truncated integer
      "300704010002020001",              // non-minimal integer
      "30070401000201ff",                // wrong sequence length
      "3081060401000201 00",             // non-minimal sequence length
      "300504000201",                    // empty-content integer runs out
      "300504000200",                    // zero-length integer
      "300d0400020900ffffffffffffffff",  // integer wider than 64 bits
      "3006040100020100ff",              // a byte after the record (rest)
      "",                                // nothing
  };
  std::vector<std::string> args;
  for (auto d : ders) {
    // One entry holds a space for legibility, which must go before the hex is sent and decoded.
    // `d` is a copy, so `ders` keeps its text.
    d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
    // The "u:" prefix sets a decode request apart from the encode requests of the test above;
    // `substr(2)` strips it again below.
    args.push_back("u:" + d);
  }
  REQUIRE_ORACLE(test_tools::OracleKind::kGo);
  auto want = testing::RunGoReference("token_oracle", args);
  ASSERT_FALSE(want.empty()) << "the Go reference token_oracle did not run";
  ASSERT_EQ(want.size(), ders.size());
  // An accepted answer reads data, timestamp and count of leftover bytes, so the first entry is
  // "00:0:0". A count other than 0 is a refusal on our side.
  for (size_t i = 0; i < args.size(); ++i) {
    Bytes der;
    ASSERT_TRUE(base::HexDecode(args[i].substr(2), der));
    auto got = UnmarshalTokenRecord(der);
    // Go reports what follows the record separately; we refuse it with the rest's length.
    bool go_ok = want[i] != "ERR" && want[i].substr(want[i].rfind(':')) == ":0";
    EXPECT_EQ(got.ok(), go_ok) << args[i] << " go: " << want[i];
    if (got.ok()) {
      EXPECT_EQ(base::HexEncode(got->Data) + ":" + std::to_string(got->Timestamp) + ":0", want[i]);
    }
  }
  // The sequence length 6 ends the record at the eighth byte, so ff and ee are the two bytes that
  // the message counts.
  auto rest =
      UnmarshalTokenRecord(Bytes{0x30, 0x06, 0x04, 0x01, 0x00, 0x02, 0x01, 0x00, 0xff, 0xee});
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().Text(), "rest when unpacking token: 2");
}

TEST(StkSource, TokensOpenWithAnIndependentGcmAndTheDerivedKey) {
  std::array<uint8_t, kStkSecretLength> secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 3 + 1);
  auto src = NewStkSource(secret);
  ASSERT_TRUE(src.ok());
  Bytes data = {'h', 'e', 'l', 'l', 'o', 0, 1, 2};
  auto tok = (*src)->NewToken(data);
  ASSERT_TRUE(tok.ok());
  // 16 nonce bytes, 8 data bytes and the 16-byte GCM tag make 40.
  ASSERT_EQ(tok->size(), 16 + data.size() + 16);
  const std::string info = "QUIC source address token key";
  // The key is derived here a second time, with an empty salt and 16 bytes of output for AES-128.
  // The info length comes from the string and so leaves out the terminating zero; one byte more
  // would give another key.
  auto key = crypto::HkdfSha256(
      secret, {}, base::ByteSpan(reinterpret_cast<const uint8_t*>(info.data()), info.size()), 16);
  ASSERT_TRUE(key.ok());
  base::ByteSpan t(*tok);
  // The token is split at byte 16: the nonce goes in its own field, and the ciphertext with its
  // tag goes last.
  std::vector<std::string> reqs = {"gcm-open " + base::HexEncode(*key) + " " +
                                   base::HexEncode(t.first(16)) + " - " +
                                   base::HexEncode(t.subspan(16))};
  REQUIRE_ORACLE(test_tools::OracleKind::kPython);
  auto lines = crypto::testing::RunPythonReference("reference.py", reqs);
  ASSERT_FALSE(lines.empty()) << "the Python reference tests/crypto/reference.py did not run";
  EXPECT_EQ(lines[0], base::HexEncode(data));

  auto back = (*src)->DecodeToken(*tok);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

// Both sources draw their own random secret, so a token of `a` is foreign to `b`.
TEST(StkSource, RefusesShortForeignAndTamperedTokens) {
  auto a = NewStkSource();
  auto b = NewStkSource();
  ASSERT_TRUE(a.ok() && b.ok());
  auto tok = (*a)->NewToken(Bytes{1, 2, 3});
  ASSERT_TRUE(tok.ok());
  auto short_ = (*a)->DecodeToken(Bytes(15, 0));
  ASSERT_FALSE(short_.ok());
  EXPECT_EQ(short_.error().Text(), "STK too short: 15");
  // Sixteen bytes pass for a nonce, but nothing is left for the tag, so opening still has to fail.
  EXPECT_FALSE((*a)->DecodeToken(Bytes(16, 0)).ok());
  EXPECT_FALSE((*b)->DecodeToken(*tok).ok());
  // The 35 positions cover the nonce (0 to 15), the three data bytes (16 to 18) and the tag (19 to
  // 34). Each round starts from a fresh copy, so exactly one bit differs.
  for (size_t i = 0; i < tok->size(); ++i) {
    Bytes t = *tok;
    t[i] ^= 0x01;
    EXPECT_FALSE((*a)->DecodeToken(t).ok()) << "flipped byte " << i;
  }
  // The untouched token still opens, which ties the refusals above to the flipped bits.
  EXPECT_TRUE((*a)->DecodeToken(*tok).ok());
}

TEST(CookieGenerator, CarriesTheAddressAndTime) {
  base::ManualClock clock;
  auto src = NewStkSource();
  ASSERT_TRUE(src.ok());
  CookieGenerator gen(*src, clock);
  struct Case {
    base::net::UDPAddr addr;
    std::string want;
  };
  // The texts are Go's net.IP forms; "::102:304" is not "::1.2.3.4".
  const std::vector<Case> cases = {
      {Addr("192.0.2.7", 443), "192.0.2.7"},
      {{base::net::IP::V4(192, 0, 2, 7), 443, ""}, "192.0.2.7"},
      {Addr("2001:db8::1", 443), "2001:db8::1"},
      {Addr("::ffff:10.1.2.3", 1), "10.1.2.3"},
      {Addr("::1.2.3.4", 1), "::102:304"},
      {base::net::UDPAddr{}, "<nil>"},
  };
  for (const auto& c : cases) {
    auto tok = gen.NewToken(c.addr);
    ASSERT_TRUE(tok.ok());
    auto cookie = gen.DecodeToken(*tok);
    ASSERT_TRUE(cookie.ok()) << cookie.error().Text();
    ASSERT_TRUE(cookie->has_value());
    EXPECT_EQ((*cookie)->RemoteAddr, c.want);
    // Compared in whole seconds because the record keeps nothing finer.
    EXPECT_EQ((*cookie)->SentTime.UnixSeconds(), clock.WallNow().UnixSeconds());
  }
  auto none = gen.DecodeToken({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Forty bytes hold a nonce and a full tag, so length alone is no reason to refuse them.
  EXPECT_FALSE(gen.DecodeToken(Bytes(40, 9)).ok());
  // Addresses of other kinds travel as their text.
  base::Bytes data = {1, 'r', 'e', 'l', 'a', 'y', ':', '4', '2'};
  // The record is sealed directly because `gen.NewToken` takes only UDP addresses. The leading 1
  // in `data` is not part of the address text expected below.
  auto relay = (*src)->NewToken(MarshalTokenRecord(TokenRecord{data, 7}));
  ASSERT_TRUE(relay.ok());
  auto cookie = gen.DecodeToken(*relay);
  ASSERT_TRUE(cookie.ok() && cookie->has_value());
  EXPECT_EQ((*cookie)->RemoteAddr, "relay:42");
}

TEST(AddressCookieCheck, AcceptsOnlyTheSameAddressWithinTheBound) {
  base::ManualClock clock;
  auto check = NewAddressCookieCheck(clock, base::Duration::Hours(1));
  base::net::UDPAddr client = Addr("192.0.2.7", 5000);
  base::WallTime now = clock.WallNow();
  struct Case {
    const char* name;
    std::optional<Cookie> cookie;
    bool want;
  };
  // With a bound of one hour, an age of 3600 seconds passes and 3601 fails. The client's port 5000
  // plays no part, but a cookie text that carries a port does not equal the bare IP.
  const std::vector<Case> cases = {
      {"fresh, same IP, other port", Cookie{"192.0.2.7", now}, true},
      {"at the bound", Cookie{"192.0.2.7", now + base::Duration::Hours(-1)}, true},
      {"past the bound",
       Cookie{"192.0.2.7", now + base::Duration::Hours(-1) + base::Duration::Seconds(-1)}, false},
      {"other IP", Cookie{"192.0.2.8", now}, false},
      {"from the future", Cookie{"192.0.2.7", now + base::Duration::Seconds(2)}, false},
      {"with a port", Cookie{"192.0.2.7:5000", now}, false},
      {"empty address", Cookie{"", now}, false},
      {"no token", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check(client, c.cookie), c.want) << c.name;
  // A client without an IP is refused even when the texts would match: such an address is written
  // as "<nil>" in the token test above, so comparing strings alone would let the second cookie
  // through.
  EXPECT_FALSE(check(base::net::UDPAddr{}, Cookie{"", now}));
  EXPECT_FALSE(check(base::net::UDPAddr{}, Cookie{"<nil>", now}));
}

}  // namespace
}  // namespace quic::handshake
