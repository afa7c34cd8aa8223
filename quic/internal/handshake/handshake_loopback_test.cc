/*
 * Runs a client and a server handshake against each other through RunHandshakeLoopback and checks
 * what the two sides report. Errors appear in two places: the outer result fails when the run
 * itself is refused, as for an unknown fault name, while r->error holds the error the handshake
 * ended with. The outer result must therefore be checked before the inner one is read. Completed
 * handshakes are judged mainly by the encryption levels reached, in order, and by the level at
 * which a packet from the peer was opened.
 */
#include "quic/test_tools/handshake_loopback.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "quic/internal/crypto/cert_compression_data.h"
#include "quic/test_tools/reference_process.h"
#include "quic/internal/crypto/x509_util.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

using protocol::EncryptionLevel;

// Joins the trace and the error into one text for assertion messages, so that a failed run shows
// the steps that led to it.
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
  // Vectors compare element by element, so this requires level 2 to be reported once, then level
  // 3, and nothing else.
  EXPECT_EQ(r->client.levels, (std::vector<EncryptionLevel>{2, 3}));
  EXPECT_TRUE(r->client.levelsClosed);
  EXPECT_EQ(r->server.levels, (std::vector<EncryptionLevel>{2, 3}));
  EXPECT_TRUE(r->server.levelsClosed);
  EXPECT_EQ(r->client.openedPeerPacketAt, protocol::EncryptionForwardSecure);
  EXPECT_EQ(r->server.openedPeerPacketAt, protocol::EncryptionForwardSecure);
  // Nothing in the clear after the handshake.
  const auto& s = r->client.sealedSample;
  ASSERT_GE(s.size(), 4u);
  // Sealing adds 12 bytes to a payload of 4, which makes 16; with encryption disabled the sample
  // is only 8 bytes long.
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
    // The payload "ping" stays readable and is followed by four 0xff bytes, in place of the 12
    // bytes that sealing adds.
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
      {"unencrypted-shlo", "CryptoEncryptionLevelIncorrect: unencrypted SHLO message"},
  };
  // Every fault but the forged nonce, which must not end the handshake (below).
  ASSERT_EQ(cases.size() + 1, HandshakeLoopbackFaults().size());
  // The count above, 5 + 1 = 6, makes a newly added fault fail this test until it gets a case of
  // its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    HandshakeLoopbackOptions o;
    o.fault = c.fault;
    auto r = RunHandshakeLoopback(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->error.Text(), c.want) << Dump(*r);
    // After a fault the client's sequence of levels must still be open, and no packet from the
    // peer may have been opened.
    EXPECT_FALSE(r->client.levelsClosed);
    // This is an upper bound, since a fault may end the handshake before the third hello.
    EXPECT_LE(r->clientHellos, 3);
    EXPECT_EQ(r->client.openedPeerPacketAt, protocol::EncryptionUnspecified);
  }
}

// A forged copy of the server's hello with another nonce, just before it, neither ends the
// handshake nor sets the initial keys.
TEST(HandshakeLoopback, ForgedNonceBeforeTheGenuineOneStillCompletes) {
  HandshakeLoopbackOptions o;
  o.fault = "forged-nonce-first";
  auto r = RunHandshakeLoopback(o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->error) << Dump(*r);
  EXPECT_EQ(r->client.levels, (std::vector<EncryptionLevel>{2, 3}));
  EXPECT_TRUE(r->client.levelsClosed);
  EXPECT_EQ(r->client.openedPeerPacketAt, protocol::EncryptionForwardSecure);
  EXPECT_EQ(r->server.openedPeerPacketAt, protocol::EncryptionForwardSecure);
}

// Every hello offers both common sets; the served chain (a leaf in no set) is compressed with
// the published dictionary, which Python's zlib reads independently.
TEST(HandshakeLoopback, HellosOfferBothSetsAndTheChainUsesTheRealDictionary) {
  auto r = RunHandshakeLoopback({});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_FALSE(r->error) << Dump(*r);
  ASSERT_EQ(r->helloCCS.size(), 3u);
  for (const auto& ccs : r->helloCCS) {
    // The 16 bytes hold the hashes of the two sets, 8 bytes each.
    ASSERT_EQ(ccs.size(), 16u);
    EXPECT_EQ(ccs, crypto::BuiltinCertCompressionData()->CommonSetHashes());
  }

  const base::Bytes& crt = r->certificateData;
  // The checks below read up to offset 8 + 4 = 12, so shorter data has to stop the test here.
  ASSERT_GE(crt.size(), 12u);
  EXPECT_EQ(crt[0], 1);  // one compressed entry
  EXPECT_EQ(crt[1], 0);
  // zlib header: deflate, FDICT set, then the dictionary's Adler-32 (big-endian).
  EXPECT_EQ(crt[6] & 0x0f, 8);
  EXPECT_TRUE(crt[7] & 0x20);
  // The two zlib header bytes sit at 6 and 7, so the dictionary's checksum fills bytes 8 to 11.
  EXPECT_EQ(base::HexEncode(base::ByteSpan(crt).subspan(8, 4)), "22517eb1");

  std::string path = ::testing::TempDir() + "/loopback-crt-" + std::to_string(::getpid());
  crypto::testing::WriteFile(path, crt);
  std::string src = crypto::testing::SourceDir();
  auto py = crypto::testing::RunCommand(
      "/usr/bin/python3 " + crypto::testing::Quote(src + "/tests/crypto/compress_chain.py") +
      " --expand " + crypto::testing::Quote(path) + " " +
      crypto::testing::Quote(src + "/quic/internal/crypto/data/cert-substrings.bin"));
  // The file is removed before the assertions, which return from the test on failure and would
  // leave it behind.
  std::remove(path.c_str());
  ASSERT_EQ(py.status, 0) << py.output;
  base::Bytes leaf;
  // The output's last character is dropped so that only the hex digits are decoded.
  ASSERT_TRUE(base::HexDecode(py.output.substr(0, py.output.size() - 1), leaf)) << py.output;
  EXPECT_TRUE(crypto::ParseCertificate(leaf).ok());
}

TEST(HandshakeLoopback, UnknownFaultIsRefused) {
  HandshakeLoopbackOptions o;
  o.fault = "no-such-fault";
  EXPECT_FALSE(RunHandshakeLoopback(o).ok());
}

}  // namespace
}  // namespace quic::handshake
