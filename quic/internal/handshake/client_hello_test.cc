/*
 * Checks the client hello builder end to end: the fixture holds one set of inputs, each test
 * changes a field or two, sends the hello through an in-memory stream pipe and inspects the parsed
 * tags. Most tests go through Send and Parse, while those about failures call sendCHLO directly
 * because they need to see the attempt counter, the stream or the saved bytes. Two tests hand the
 * result to an outside interpreter, so the expected layout and number text do not come from the
 * code under test.
 */
#include "quic/internal/handshake/client_hello.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "quic/internal/crypto/fnv.h"
#include "quic/test_tools/oracle.h"
#include "quic/test_tools/reference_process.h"
#include "quic/internal/handshake/path_params.h"
#include "quic/qerr/errors.h"

namespace quic::handshake {
namespace {

using base::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A certificate manager holding a fixed leaf, so hellos can be built without a server.
class FakeCertManager final : public crypto::CertManager {
 public:
  // Empty until a test fills it, which stands for a server whose certificate has not arrived; the
  // hello then leaves out the tags that depend on the leaf.
  Bytes leaf;
  // Taken from a real manager, so the default hello carries the built-in common set hashes instead
  // of made-up ones.
  Bytes common = crypto::NewCertManager(nullptr)->GetCommonCertificateHashes();
  Bytes GetCommonCertificateHashes() const override { return common; }
  Bytes GetLeafCert() const override { return leaf; }
  base::Result<uint64_t> GetLeafCertHash() const override { return crypto::HashCert(leaf); }
  base::Error SetData(base::ByteSpan) override { return {}; }
  base::Error Verify(const std::string&) override { return {}; }
  bool VerifyServerProof(base::ByteSpan, base::ByteSpan, base::ByteSpan) const override {
    return true;
  }
};

// The inputs hold raw pointers to the sibling members, so a test can change certs_ or params_ in
// place and the next Send picks it up without rewiring in_.
class ClientHelloTest : public ::testing::Test {
 protected:
  ClientHelloTest() : cps_(NewConnectionParamatersManager(ConnectionParametersOptions{})) {
    in_.hostname = "gw.test";
    in_.version = protocol::Version39;
    in_.certManager = &certs_;
    in_.connectionParameters = cps_.get();
    in_.params = &params_;
  }
  // Each call starts with a fresh counter and pipe, so a test may send any number of hellos
  // without reaching the limit of three. EXPECT is used because the ASSERT macros need a function
  // returning void.
  Bytes Send() {
    auto [a, b] = MakeCryptoStreamPipe();
    int counter = 0;
    Bytes last;
    base::Error e = sendCHLO(in_, counter, *a, last);
    EXPECT_FALSE(e) << e.Text();
    return last;
  }
  HandshakeMessage Parse(const Bytes& raw) {
    base::ByteReader r(raw);
    base::Result<HandshakeMessage> m = ParseHandshakeMessage(r);
    EXPECT_TRUE(m.ok());
    // An empty message after a failed parse lets the helper return; the caller's next at() then
    // throws instead of reading a bad result.
    return m.ok() ? *m : HandshakeMessage{};
  }

  FakeCertManager certs_;
  TransportParameters params_;
  std::unique_ptr<ConnectionParametersManager> cps_;
  ClientHelloInputs in_;
};

// The layout is read by an independent parser: size, tag order, and PAD's place.
TEST_F(ClientHelloTest, FirstHelloIsPaddedTo1040BytesWithAscendingTags) {
  Bytes raw = Send();
  // The sum is 8 bytes of message header, 1024 bytes of entries and 8 more for PAD's own index
  // entry, which the padding calculation does not count.
  ASSERT_EQ(raw.size(), 1040u);
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/chlo-" + std::to_string(::getpid()) + ".bin";
  crypto::testing::WriteFile(path, raw);
  // The script reads a 4-byte tag, a 16-bit count and two bytes of filler, then one pair of tag
  // and end offset per entry. Offsets are cumulative, so the last one must land on the end of the
  // file, and the first one is the length of PAD, whose bytes must all be zero. Comparing with
  // sorted(set(tags)) also rules out duplicates.
  const std::string script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "tag,n=struct.unpack_from('<4sH',d,0)\n"
      "idx=[struct.unpack_from('<II',d,8+8*i) for i in range(n)]\n"
      "tags=[t for t,_ in idx]\n"
      "ends=[e for _,e in idx]\n"
      "ok=tags==sorted(set(tags)) and ends==sorted(ends) and 8+8*n+ends[-1]==len(d)\n"
      "first=struct.pack('<I',tags[0]).rstrip(b'\\0').decode()\n"
      "pad=ends[0]\n"
      "print(tag.decode(), len(d), ok, first, all(b==0 for b in d[8+8*n:8+8*n+pad]))\n";
  crypto::testing::CommandResult r = crypto::testing::RunCommand(
      "/usr/bin/python3 -c " + crypto::testing::Quote(script) + " " + crypto::testing::Quote(path));
  std::remove(path.c_str());
  EXPECT_EQ(r.output, "CHLO 1040 True PAD True\n");

  HandshakeMessage m = Parse(raw);
  EXPECT_EQ(m.Data.at(TagSNI), B("gw.test"));
  EXPECT_EQ(m.Data.at(TagPDMD), B("X509"));
  EXPECT_EQ(m.Data.at(TagVER), B("Q039"));
  for (Tag t : {TagICSL, TagMSPC, TagMIDS, TagCFCW, TagSFCW}) EXPECT_EQ(m.Data.at(t).size(), 4u);
  for (Tag t : {TagCPTH, TagFSWC}) EXPECT_TRUE(m.Data.count(t)) << TagString(t);
  // Both common sets are always offered.
  EXPECT_EQ(m.Data.at(TagCCS).size(), 16u);
  // No configuration known yet: none of the key exchange tags.
  for (Tag t :
       {TagSCID, TagNONC, TagXLCT, TagKEXS, TagAEAD, TagPUBS, TagSTK, TagSNO, TagNENC, TagTCID}) {
    EXPECT_FALSE(m.Data.count(t)) << TagString(t);
  }
}

TEST_F(ClientHelloTest, NoPaddingOnceTheEntriesFillThePacket) {
  // This buffer must outlive Send because the inputs refer to it through a span.
  Bytes stk(1000, 0xAB);
  in_.stk = stk;
  Bytes raw = Send();
  HandshakeMessage m = Parse(raw);
  EXPECT_FALSE(m.Data.count(TagPAD));
  // Without PAD the lower bound is the 8-byte header plus 1024 bytes of entries.
  EXPECT_GE(raw.size(), 1032u);
  EXPECT_EQ(m.Data.at(TagSTK), stk);

  // The boundary on both sides: 1016 value bytes plus 8 index bytes make exactly 1024 and need no
  // PAD, while 1015 plus 8 make 1023 and get a PAD of one byte.
  TagMap exact{{TagSNI, Bytes(1024 - 8, 1)}};
  addPadding(exact);
  EXPECT_FALSE(exact.count(TagPAD));
  TagMap one_short{{TagSNI, Bytes(1024 - 9, 1)}};
  addPadding(one_short);
  ASSERT_TRUE(one_short.count(TagPAD));
  EXPECT_EQ(one_short.at(TagPAD).size(), 1u);
}

// Two encodings are in play: VersionMaker goes out as a little-endian number, 0xBC + 2 * 256 =
// 700, while the others are the letter Q and three digits, so 39 is padded to Q039.
TEST_F(ClientHelloTest, VersionTags) {
  struct Case {
    protocol::VersionNumber v;
    Bytes want;
  } cases[] = {
      {protocol::VersionMaker, {0xBC, 0x02, 0x00, 0x00}},
      {protocol::Version39, B("Q039")},
      {protocol::Version512, B("Q512")},
  };
  for (const auto& c : cases) {
    in_.version = c.v;
    EXPECT_EQ(Parse(Send()).Data.at(TagVER), c.want) << c.v;
  }
}

// Which state adds which tags.
TEST_F(ClientHelloTest, TagsFollowTheHandshakeState) {
  // Distinct fill bytes and lengths make a value stored under the wrong tag show up in the
  // comparisons.
  Bytes scid(16, 7), pub(32, 9), nonc(32, 3), sno = B("server-nonce");
  in_.haveServerConfig = true;
  in_.scid = scid;
  in_.clientPublicKey = pub;
  in_.nonc = nonc;
  in_.sno = sno;
  // A configuration without a leaf: only its ID.
  HandshakeMessage m = Parse(Send());
  EXPECT_EQ(m.Data.at(TagSCID), scid);
  EXPECT_EQ(m.Data.at(TagSNO), sno);
  EXPECT_FALSE(m.Data.count(TagPUBS));
  EXPECT_FALSE(m.Data.count(TagNONC));

  // With a leaf present the same configuration now yields the key exchange tags as well, so the
  // second hello differs from the first by state alone.
  certs_.leaf = B("leaf certificate bytes");
  certs_.common = Bytes(16, 1);
  params_.RequestConnectionIDTruncation = true;
  in_.disableEncryption = true;
  m = Parse(Send());
  EXPECT_EQ(m.Data.at(TagNONC), nonc);
  EXPECT_EQ(m.Data.at(TagPUBS), pub);
  EXPECT_EQ(m.Data.at(TagKEXS), B("C255"));
  EXPECT_EQ(m.Data.at(TagAEAD), B("AESG"));
  // FNV-1a 64 of the leaf, little-endian (the published offset basis and prime).
  uint64_t h = 0xcbf29ce484222325ULL;
  // Recomputed by hand here, since the fake manager and the hello both rely on the crypto
  // library's hash and would agree even if it changed.
  for (uint8_t c : certs_.leaf) h = (h ^ c) * 0x100000001b3ULL;
  Bytes xlct(8);
  for (int i = 0; i < 8; ++i) xlct[i] = static_cast<uint8_t>(h >> (8 * i));
  EXPECT_EQ(m.Data.at(TagXLCT), xlct);
  EXPECT_EQ(m.Data.at(TagCCS), certs_.common);
  // Four zero bytes ask for truncation: a server's parameters manager reads TCID as a 32-bit
  // number and turns truncation on when it is 0.
  EXPECT_EQ(m.Data.at(TagTCID), Bytes(4, 0));
  EXPECT_EQ(m.Data.at(TagNENC), B("client"));
}

TEST_F(ClientHelloTest, OptionTagsInTheHello) {
  struct Case {
    const char* name;
    std::function<void(TransportParameters&)> set;
    Tag tag;
    std::optional<Bytes> want;  // none: the tag is absent
  } cases[] = {
      {"mode 0", [](auto& p) { p.SchRunMode = 0; }, TagMODE, std::nullopt},
      {"mode 100", [](auto& p) { p.SchRunMode = 100; }, TagMODE, B("FastSwitching-CheckLatestRTT")},
      {"delay factor 0", [](auto& p) { p.DelayFactor = 0; }, TagDAF, std::nullopt},
      {"delay factor below 0", [](auto& p) { p.DelayFactor = -1; }, TagDAF, std::nullopt},
      {"delay factor 0.125", [](auto& p) { p.DelayFactor = 0.125f; }, TagDAF, B("0.125")},
      {"jitter 5", [](auto& p) { p.JitterDelay = 5; }, TagJTD, Bytes{5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Resetting first keeps one case's option out of the next; in_ still points at the same
    // object, so assigning in place is enough.
    params_ = TransportParameters{};
    c.set(params_);
    HandshakeMessage m = Parse(Send());
    auto it = m.Data.find(c.tag);
    if (!c.want) {
      EXPECT_EQ(it, m.Data.end()) << c.name;
    } else {
      ASSERT_NE(it, m.Data.end()) << c.name;
      EXPECT_EQ(it->second, *c.want) << c.name;
    }
  }
}

// The JSON values a hello carries are what a JavaScript engine prints for the same numbers.
TEST_F(ClientHelloTest, JsonValuesMatchNode) {
  REQUIRE_ORACLE(test_tools::OracleKind::kNode);
  params_.CheckPathConfig = PopulateCheckPathConfig({});
  // These values sit where JavaScript changes its notation or needs all its digits: 1e-7 and 1e+21
  // use an exponent, and 0.1 + 0.2 prints as 0.30000000000000004.
  params_.CheckPathConfig.MinRttFactor = 1e-7;
  params_.CheckPathConfig.OuterCwndGain = 1e21;
  params_.CheckPathConfig.LossRate = 0.1 + 0.2;
  params_.FastSwitchingConfig = {base::Duration::Milliseconds(20), 1.125, false};
  HandshakeMessage m = Parse(Send());
  for (Tag t : {TagCPTH, TagFSWC}) {
    std::string json(m.Data.at(t).begin(), m.Data.at(t).end());
    // Parsing and printing again returns the same text only if the hello's JSON was already in the
    // engine's own form, including key order and spacing.
    test_tools::ProcessResult r = test_tools::RunNode(
        "process.stdout.write(JSON.stringify(JSON.parse(process.argv[1])))", {json});
    EXPECT_EQ(r.out, json) << TagString(t);
  }
}

TEST_F(ClientHelloTest, FourthAttemptFailsAndWritesNothing) {
  auto [a, b] = MakeCryptoStreamPipe();
  int counter = 0;
  Bytes last, third;
  // Tokens of one, two and three bytes make the saved hello identifiable, so comparing last with
  // third proves that the failed attempt did not replace it.
  Bytes tokens[3] = {Bytes(1, 0x55), Bytes(2, 0x55), Bytes(3, 0x55)};
  for (int i = 0; i < 3; ++i) {
    in_.stk = tokens[i];  // each hello differs
    ASSERT_FALSE(sendCHLO(in_, counter, *a, last));
  }
  third = last;
  base::Error e = sendCHLO(in_, counter, *a, last);
  EXPECT_EQ(e.Kind(), base::ErrorKind::kQuic);
  EXPECT_EQ(e.Code(), qerr::CryptoTooManyRejects);
  EXPECT_EQ(e.Detail(), "More than 3 rejects");
  EXPECT_EQ(last, third);
  // Closing the writing side lets the reader reach the end of the stream, so a fourth hello would
  // appear as a message where EOF is expected.
  a->CloseWrite();
  // Exactly three hellos crossed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ParseHandshakeMessage(*b).ok());
  EXPECT_TRUE(ParseHandshakeMessage(*b).error().IsEOF());
}

TEST_F(ClientHelloTest, UnencodableFastSwitchingFailsTheHello) {
  // Infinity has no JSON form, so the fast switching value cannot be built and the error ends the
  // attempt before the bytes are saved.
  params_.FastSwitchingConfig.SwitchTolerance = std::numeric_limits<double>::infinity();
  auto [a, b] = MakeCryptoStreamPipe();
  int counter = 0;
  Bytes last;
  EXPECT_TRUE(sendCHLO(in_, counter, *a, last));
  EXPECT_TRUE(last.empty());

  // A NaN in the path check settings is treated more mildly: the hello still goes out, with CPTH
  // present but empty.
  params_.FastSwitchingConfig.SwitchTolerance = 1;
  params_.CheckPathConfig.LossRate = std::nan("");
  HandshakeMessage m = Parse(Send());
  EXPECT_TRUE(m.Data.at(TagCPTH).empty());
}

TEST_F(ClientHelloTest, WriteFailureIsReturned) {
  auto [a, b] = MakeCryptoStreamPipe();
  // The broken stream makes the write itself fail, after the hello has been built, and the caller
  // must get that same error back with nothing saved.
  a->Break(base::Error::New("stream closed"));
  int counter = 0;
  Bytes last;
  EXPECT_EQ(sendCHLO(in_, counter, *a, last).Text(), "stream closed");
  EXPECT_TRUE(last.empty());
}

}  // namespace
}  // namespace quic::handshake
