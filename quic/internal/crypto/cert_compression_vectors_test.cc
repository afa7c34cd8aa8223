// The published vectors of the compressed-chain format (data/compression-vectors.md), decoded
// with the built-in data. Each input below is checked to appear in that file, so the table
// cannot drift from it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "quic/internal/crypto/cert_compression.h"
#include "quic/internal/crypto/cert_manager.h"
#include "quic/test_tools/reference_process.h"
#include "quic/qerr/errors.h"

namespace quic::crypto {
namespace {

using base::Bytes;

Bytes VecHex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(base::HexDecode(h, b)) << h;
  return b;
}
Bytes VecBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string VecSha256Hex(base::ByteSpan b) {
  uint8_t md[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr), 1);
  return base::HexEncode(base::ByteSpan(md, n));
}

// The vectors file with all white space removed, so hex split over lines or by spaces matches.
const std::string& VectorsText() {
  static const std::string text = [] {
    std::ifstream f(testing::SourceDir() + "/quic/internal/crypto/data/compression-vectors.md");
    std::stringstream s;
    s << f.rdbuf();
    std::string t = s.str();
    t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }),
            t.end());
    return t;
  }();
  return text;
}

const Bytes& S2(size_t i) { return BuiltinCertCompressionData()->sets.at(kCommonCertSet1Hash)[i]; }
const Bytes& S3(size_t i) { return BuiltinCertCompressionData()->sets.at(kCommonCertSet2Hash)[i]; }

constexpr const char* kGia2 = "a4124fdaf9cac7baee1cab32e3225d746500c09f3cf3ebb253ef3fbb088afd34";
constexpr const char* kGia3 = "9f630426df1d8abfd80ace98871ba833ab9742cb34838de2b5285ed54c0c7dcc";

const char* const kG2 =
    "010301e8816092921ae80300000000f803000078f95e56ec47fbc2cc002cb9d0"
    "da709368d58633056622434436321f6dc38db6e106a60dc7e1c7b2bca15e40cc"
    "398e69ed75a7862f1bfa2eaddbfc5ab076428b44edf309a2bf3deb57cc649db8"
    "bbeae4351b7309ce59db8e4f52603735e67ca2915cc4bbe581d19cf61947a4cb"
    "3ad30f06446c105e252c256db474df2bc1a93e1ec99e2f67c62a989ff9a79519"
    "2836d57be53dcfa60302055f743ebfd9a3a272c16fcdd29b7172b9930e2e5fe3"
    "61daf8f3e99339a99967db973806d8eb852f9d182814c1d7c3b9704dd512a1a5"
    "ea9f67094caf0d6566fb9e16111f9ff270756cee524b8fd2193e9a5156bd97b5"
    "4fcd0965d9ffe599c8d586356a6fc53b974dce89597266c787b4be94c7b5b31e"
    "316cf63cfe846bd5dde8e6e30513dcfcf65db81d392d47efab98d9bdc2338c87"
    "840e2a1e130300d49f6e89";
const char* const kG3 =
    "010301e8816092921ae803000000037eed8086a215829100000000000c000000"
    "78f973502dc4e3606060c8494d4c03d90a000ee6034f";
const char* const kG4 = "0101001800000078f922517eb1e360606000d9a89b9f970a670353160042d90663";

struct Vector {
  const char* name;
  std::string hex;
  // Success: the SHA-256 of each certificate, or the text of a short one after "=".
  std::vector<std::string> chain;
  const char* err = nullptr;  // the decompression error
};

std::string Id(const Bytes& cert) { return VecSha256Hex(cert); }
std::string Id(std::string_view text) { return VecSha256Hex(VecBytes(text)); }

std::vector<Vector> Vectors() {
  return {
      {"A1", "00", {}},
      {"A3 with the published sets only",
       "03"
       "2a00000000000000"
       "01000000"
       "00",
       {},
       "unknown certSet"},
      {"A4", "0283de0f5b9122992100", {}, "unexpected cached certificate"},
      {"A5", "04", {}, "unknown entryType"},
      {"A6", "01", {}, "EOF"},
      {"A7", "0200", {}, "unexpected cached certificate"},
      {"A8", "0300", {}, "unexpected EOF"},
      {"A9",
       "03"
       "0000000000000000"
       "00000000",
       {},
       "unknown certSet"},
      {"A10",
       "03"
       "a200000000000000"
       "00000000",
       {},
       "unknown certSet"},
      {"A11", "0301e8816092921ae80300000000", {kGia2}},
      {"A12", "037eed8086a21582910200000000", {kGia3}},
      {"G1", "01000c00000078f922517eb1e3606060005a5402b215000fd80377", {Id("testcert")}},
      {"G2", kG2, {kGia3, kGia2}},
      {"G3", kG3, {Id("leafcert"), kGia2, Id(S3(0))}},
      {"G4", kG4, {Id("cert-one"), Id("cert-two")}},
      {"N1",
       "0101001900000078f922517eb1e360606000d9a89b9f970a670353160042d90663",
       {},
       "certificate length exceeds announced length"},
      {"N2",
       "0101000c00000078f922517eb1e360606000d9a89b9f970a670353160042d90663",
       {Id("cert-one"), Id("")}},
      {"N3", "01000c00000078f922517eb1e3606060", {}, "unexpected EOF"},
      {"N4", "0301e8816092921ae83600000000", {}, "certificate not found in certSet"},
      {"N5", "037eed8086a21582913400000000", {}, "certificate not found in certSet"},
      {"N6", "010018", {}, "unexpected EOF"},
  };
}

TEST(CertCompressionVectors, DecodeToTheirChains) {
  auto data = BuiltinCertCompressionData();
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_NE(VectorsText().find(v.hex), std::string::npos) << "not in the vectors file";
    auto r = DecompressChain(VecHex(v.hex), *data);
    if (v.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), v.err);
      // Through the certificate manager every one is the same handshake error.
      base::Error e = NewCertManager(nullptr)->SetData(VecHex(v.hex));
      EXPECT_EQ(e.Code(), qerr::InvalidCryptoMessageParameter);
      EXPECT_EQ(e.Detail(), "Certificate data invalid");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> got;
    for (const auto& c : *r) got.push_back(Id(c));
    EXPECT_EQ(got, v.chain);
  }
  // The chains of real certificates parse as X.509 and load; N2's empty entry does not.
  for (const char* hex : {kG2, "0301e8816092921ae80300000000"}) {
    auto cm = NewCertManager(nullptr);
    EXPECT_FALSE(cm->SetData(VecHex(hex)));
  }
  base::Error e = NewCertManager(nullptr)->SetData(
      VecHex("0101000c00000078f922517eb1e360606000d9a89b9f970a670353160042d90663"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Kind(), base::ErrorKind::kQuic);
  // The published certificates are the upstream test's: S2[3] and S3[2].
  EXPECT_EQ(Id(S2(3)), kGia2);
  EXPECT_EQ(Id(S3(2)), kGia3);
}

// G3's stream was made with the dictionary S3[0] + S2[3] + substrings. Only the decoder that
// builds the dictionary from the last entry back to the first reads it.
TEST(CertCompressionVectors, DictionaryIsBuiltLastEntryFirst) {
  auto data = BuiltinCertCompressionData();
  Bytes g3 = VecHex(kG3);
  // One compressed entry, two common ones, the end marker and the length precede the stream.
  Bytes stream(g3.begin() + 1 + 13 + 13 + 1 + 4, g3.end());
  auto inflateWith = [&](const Bytes& dict) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    Bytes out(64);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    if (rc == Z_NEED_DICT) {
      rc = inflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size()));
      if (rc == Z_OK) rc = inflate(&z, Z_FINISH);
    }
    inflateEnd(&z);
    return rc;
  };
  auto concat = [&](const Bytes& a, const Bytes& b) {
    Bytes d = a;
    d.insert(d.end(), b.begin(), b.end());
    d.insert(d.end(), data->dictionary.begin(), data->dictionary.end());
    return d;
  };
  EXPECT_EQ(inflateWith(concat(S3(0), S2(3))), Z_STREAM_END);
  EXPECT_EQ(inflateWith(concat(S2(3), S3(0))), Z_DATA_ERROR);

  // The same stream behind the two common entries swapped: the decoder now builds the forward
  // order, and zlib refuses it.
  Bytes swapped = g3;
  std::swap_ranges(swapped.begin() + 2, swapped.begin() + 14, swapped.begin() + 15);
  auto r = DecompressChain(swapped, *data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "zlib: invalid dictionary");
  ASSERT_TRUE(DecompressChain(g3, *data).ok());
}

// The upstream compressor vectors that do not depend on zlib's output: the compressor writes
// exactly these bytes.
TEST(CertCompressionVectors, CompressorWritesTheUpstreamEntries) {
  CertCompressionData mock;
  mock.sets[42] = {VecBytes("other"), VecBytes("testcert")};
  mock.dictionary = BuiltinCertCompressionData()->dictionary;
  Bytes ccs42 = VecHex("2a00000000000000");
  std::vector<Bytes> chain{VecBytes("testcert")};
  struct Case {
    const char* name;
    Bytes ccs, ccrt;
    std::string want;  // hex prefix of the output
  } cases[] = {
      {"A1 empty chain", {}, {}, "00"},
      {"A2 compressed", {}, {}, "0100"},
      {"A3 common", ccs42, {}, "032a000000000000000100000000"},
      {"A4 cached", {}, VecHex("83de0f5b91229921"), "0283de0f5b9122992100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> in = std::string(c.name).starts_with("A1") ? std::vector<Bytes>{} : chain;
    auto out = CompressChain(in, c.ccs, c.ccrt, mock);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    std::string hex = base::HexEncode(*out);
    EXPECT_EQ(hex.substr(0, c.want.size()), c.want);
    if (!std::string(c.name).starts_with("A2")) {
      EXPECT_EQ(hex, c.want);
    }
    // A4's entry aside, each decodes back with the data it was made with.
    if (c.ccrt.empty()) {
      auto back = DecompressChain(*out, mock);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(*back, in);
    }
  }
}

}  // namespace
}  // namespace quic::crypto
