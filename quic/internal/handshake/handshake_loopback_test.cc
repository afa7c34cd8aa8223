#include "quic/test_tools/handshake_loopback.h"

#include <gtest/gtest.h>

#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

using protocol::EncryptionLevel;

std::string Dump(const HandshakeLoopbackResult& r) {
  std::string s;
  for (const auto& l : r.trace) s += l + "\n";
  return s + "error: " + r.error.Text();
}

TEST(HandshakeLoopback, BothSidesReachForwardSecureInThreeHellos) {
  auto r = RunHandshakeLoopback({});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->error) << Dump(*r);
  EXPECT_EQ(r->clientHellos, 3);
  EXPECT_EQ(r->client.levels, (std::vector<EncryptionLevel>{2, 3}));
  EXPECT_TRUE(r->client.levelsClosed);
  EXPECT_EQ(r->server.levels, (std::vector<EncryptionLevel>{2, 3}));
  EXPECT_TRUE(r->server.levelsClosed);
  EXPECT_EQ(r->client.openedPeerPacketAt, protocol::EncryptionForwardSecure);
  EXPECT_EQ(r->server.openedPeerPacketAt, protocol::EncryptionForwardSecure);
  // Nothing in the clear after the handshake.
  const auto& s = r->client.sealedSample;
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(s.size(), 4u + 12u);
  EXPECT_EQ(r->server.error.Text(), "");
}

TEST(HandshakeLoopback, DisabledEncryptionGivesLevelFourAndTheTrailer) {
  HandshakeLoopbackOptions o;
  o.disableCrypto = true;
  auto r = RunHandshakeLoopback(o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->error) << Dump(*r);
  EXPECT_EQ(r->client.levels, (std::vector<EncryptionLevel>{2, 4}));
  EXPECT_TRUE(r->client.levelsClosed);
  EXPECT_EQ(r->server.levels, (std::vector<EncryptionLevel>{2, 4}));
  EXPECT_TRUE(r->server.levelsClosed);
  EXPECT_EQ(r->client.openedPeerPacketAt, protocol::EncryptionDisabled);
  EXPECT_EQ(r->server.openedPeerPacketAt, protocol::EncryptionDisabled);
  for (const auto* side : {&r->client, &r->server}) {
    EXPECT_EQ(side->sealedSample, (base::Bytes{'p', 'i', 'n', 'g', 0xff, 0xff, 0xff, 0xff}));
  }
}

TEST(HandshakeLoopback, EachFaultEndsWithItsError) {
  struct Case {
    std::string fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wrong-roots", qerr::CodeError(qerr::ProofInvalid).Text()},
      {"corrupt-proof", qerr::CodeError(qerr::ProofInvalid).Text()},
      {"expired-scfg", qerr::CodeError(qerr::CryptoServerConfigExpired).Text()},
      {"too-many-rejects", "CryptoTooManyRejects: More than 3 rejects"},
      {"two-nonces", "Received two different diversification nonces"},
      {"unencrypted-shlo", "CryptoEncryptionLevelIncorrect: unencrypted SHLO message"},
  };
  ASSERT_EQ(cases.size(), HandshakeLoopbackFaults().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    HandshakeLoopbackOptions o;
    o.fault = c.fault;
    auto r = RunHandshakeLoopback(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->error.Text(), c.want) << Dump(*r);
    EXPECT_FALSE(r->client.levelsClosed);
    EXPECT_LE(r->clientHellos, 3);
    EXPECT_EQ(r->client.openedPeerPacketAt, protocol::EncryptionUnspecified);
  }
}

TEST(HandshakeLoopback, UnknownFaultIsRefused) {
  HandshakeLoopbackOptions o;
  o.fault = "no-such-fault";
  EXPECT_FALSE(RunHandshakeLoopback(o).ok());
}

}  // namespace
}  // namespace quic::handshake
