/*
 * Tests reading and writing of compressed chains against three references: a Python script using
 * its own zlib, byte strings assembled by hand, and the reader applied to the writer's output. The
 * fixture makes a small common set from the test PKI and a reproducible dictionary, and writes the
 * dictionary to disk so that the script works with the same bytes. Most tests pass this data
 * explicitly and do not depend on the process-wide data; the last one uses the built-in sets. Some
 * inputs also go through a certificate manager, to check which error a caller sees and that a
 * failure leaves the held chain alone.
 */
#include "quic/internal/crypto/cert_compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "quic/internal/crypto/cert_manager.h"
#include "quic/internal/crypto/fnv.h"
#include "quic/test_tools/reference_process.h"
#include "quic/qerr/errors.h"

namespace quic::crypto {
namespace {

using base::Bytes;
using testing::TestPki;

// Key of the fixture's own set, which is not a published one and so exists in data_ alone. On the
// wire it reads 44 44 33 33 22 22 11 11.
constexpr uint64_t kSetA = 0x1111222233334444ULL;

void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLE64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Zlib(const Bytes& raw) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress then
  // overwrites n with the real length, to which the buffer is cut. The stream is made without a
  // preset dictionary, so inflating it asks for none.
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  out.resize(n);
  return out;
}

class CertCompression : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestPki::Dir();
    ASSERT_FALSE(dir_.empty()) << "openssl could not make the test PKI";
    leaf_ = testing::ReadFile(dir_ + "/leaf_ec.der");
    inter_ = testing::ReadFile(dir_ + "/int.der");
    root_ = testing::ReadFile(dir_ + "/ca.der");
    auto d = std::make_shared<CertCompressionData>();
    // The order fixes the indices used throughout: 0 is the root, 1 the intermediate. The script's
    // arguments below must list the files the same way.
    d->sets[kSetA] = {root_, inter_};
    // A fixed seed gives the same dictionary bytes on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    d->dictionary.resize(kCertDictionaryLength);
    for (auto& b : d->dictionary) b = static_cast<uint8_t>(rng());
    data_ = d;
    testing::WriteFile(dir_ + "/dict.bin", d->dictionary);
  }

  // A chain compressed by Python's zlib (tests/crypto/compress_chain.py).
  Bytes PythonChain(const std::string& dict, const std::vector<std::string>& entries) {
    // An entry is "c:path" for a compressed certificate or "s:hash:index:path" for a common one;
    // the script needs the path of a common certificate to build its dictionary. Each call
    // overwrites chain.bin, so the bytes are read back before returning.
    std::string cmd = "/usr/bin/python3 " +
                      testing::Quote(testing::SourceDir() + "/tests/crypto/compress_chain.py") +
                      " " + testing::Quote(dir_ + "/chain.bin") + " " + testing::Quote(dict);
    for (const auto& e : entries) cmd += " " + testing::Quote(e);
    EXPECT_EQ(testing::RunCommand(cmd).status, 0) << cmd;
    return testing::ReadFile(dir_ + "/chain.bin");
  }

  std::string dir_;
  Bytes leaf_, inter_, root_;
  std::shared_ptr<const CertCompressionData> data_;
};

TEST_F(CertCompression, DecompressesPythonChains) {
  // Compressed leaf and intermediate with the common-substrings dictionary.
  Bytes c =
      PythonChain(dir_ + "/dict.bin", {"c:" + dir_ + "/leaf_ec.der", "c:" + dir_ + "/int.der"});
  auto r = DecompressChain(c, *data_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], leaf_);
  EXPECT_EQ((*r)[1], inter_);

  // Mixed: the dictionary is the common certificates, last entry first, then the dictionary.
  std::string set = "s:1111222233334444:";
  // The entries are leaf, index 1, index 0, so the preset dictionary is root, intermediate, then
  // the contents of dict.bin.
  Bytes mixed =
      PythonChain(dir_ + "/dict.bin", {"c:" + dir_ + "/leaf_ec.der", set + "1:" + dir_ + "/int.der",
                                       set + "0:" + dir_ + "/ca.der"});
  r = DecompressChain(mixed, *data_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], leaf_);
  EXPECT_EQ((*r)[1], inter_);
  EXPECT_EQ((*r)[2], root_);

  // The same entries with the common certificates in the other order refer to the same sets,
  // but a stream made with another dictionary order fails.
  Bytes wrong =
      PythonChain(dir_ + "/dict.bin", {"c:" + dir_ + "/leaf_ec.der", set + "0:" + dir_ + "/ca.der",
                                       set + "1:" + dir_ + "/int.der"});
  // Swap the two common entries' indices so the decoder builds the reversed dictionary.
  std::swap(wrong[2 + 8], wrong[2 + 12 + 1 + 8]);
  // The leaf's type byte is at 0 and the first common entry at 1, with its hash at 2 to 9 and its
  // index at 10; the second entry starts at 14, with its index at 23. The swap turns indices 0, 1
  // into 1, 0. The decoder now builds root before intermediate, while the stream was made with
  // intermediate before root, so the dictionary checksum in the zlib header no longer fits.
  EXPECT_FALSE(DecompressChain(wrong, *data_).ok());
  // Without the dictionary loaded the chain cannot be read.
  CertCompressionData no_dict;
  // The sets are kept so that the common entries still resolve and the failure comes from the
  // stream.
  no_dict.sets = data_->sets;
  EXPECT_FALSE(DecompressChain(mixed, no_dict).ok());
}

TEST_F(CertCompression, EdgeCases) {
  // Type byte, 8-byte hash, 4-byte index and the closing zero: 14 bytes. Nothing follows, because
  // a chain without compressed entries has no stream.
  Bytes common0{3};
  PutLE64(common0, kSetA);
  PutLE32(common0, 0);
  common0.push_back(0);
  // Set A holds two certificates, so index 2 is the first invalid one.
  Bytes past_end{3};
  PutLE64(past_end, kSetA);
  PutLE32(past_end, 2);
  Bytes unknown{3};
  PutLE64(unknown, kSetA + 1);
  PutLE32(unknown, 0);

  // One compressed entry, a zlib block holding two certificates.
  Bytes two_certs{1, 0};
  // The inflated stream is a run of certificates, each preceded by its 4-byte length. The total of
  // that run stands uncompressed between the entry list and the zlib data. Here the total is
  // right, so what fails is the second certificate, which has no entry to go to.
  Bytes raw;
  PutLE32(raw, static_cast<uint32_t>(leaf_.size()));
  raw.insert(raw.end(), leaf_.begin(), leaf_.end());
  PutLE32(raw, static_cast<uint32_t>(inter_.size()));
  raw.insert(raw.end(), inter_.begin(), inter_.end());
  PutLE32(two_certs, static_cast<uint32_t>(raw.size()));
  Bytes z = Zlib(raw);
  two_certs.insert(two_certs.end(), z.begin(), z.end());

  // Announced lengths the peer cannot back with data.
  Bytes huge{1, 0};
  // 4294967295 bytes against a cap of 131072.
  PutLE32(huge, 0xFFFFFFFFu);
  huge.insert(huge.end(), z.begin(), z.end());
  Bytes cert_too_long{1, 0};
  Bytes raw1;
  // The stream inflates to just these four bytes, a certificate length of about 2 GiB, while the
  // chain announces 64 bytes in total.
  PutLE32(raw1, 0x7FFFFFF0u);
  Bytes z1 = Zlib(raw1);
  PutLE32(cert_too_long, 64);
  cert_too_long.insert(cert_too_long.end(), z1.begin(), z1.end());
  Bytes short_stream{1, 0};
  // The stream ends 100 bytes before the announced total.
  PutLE32(short_stream, static_cast<uint32_t>(raw.size() + 100));
  short_stream.insert(short_stream.end(), z.begin(), z.end());
  // After the closing zero, one byte stands where the four bytes of the total length belong.
  Bytes no_length{1, 0, 5};
  Bytes many_common, max_common;
  // The loop runs 65 times. The copy is taken at i == 64, before the last entry is appended, so
  // max_common holds 64 entries and many_common 65. Neither has a closing zero; the end of the
  // data ends the list.
  for (size_t i = 0; i <= kMaxChainEntries; ++i) {
    if (i == kMaxChainEntries) max_common = many_common;
    many_common.push_back(3);
    PutLE64(many_common, kSetA);
    PutLE32(many_common, 1);
  }

  // The cached case is two bytes long and still expects the cached error, so the entry has to be
  // refused on its type byte, before its hash would be read. The truncated common entry, in
  // contrast, must run out of data.
  struct Case {
    const char* name;
    Bytes in;
    const char* err;  // nullptr: success; "" any error
    size_t n;
  } cases[] = {
      {"empty", {}, nullptr, 0},
      {"zero byte", {0}, nullptr, 0},
      {"one common entry", common0, nullptr, 1},
      {"index equal to size", past_end, "certificate not found in certSet", 0},
      {"unknown set", unknown, "unknown certSet", 0},
      {"cached", {2, 0}, "unexpected cached certificate", 0},
      {"unknown type", {9}, "unknown entryType", 0},
      {"truncated common entry", {3, 1, 2, 3}, "unexpected EOF", 0},
      {"two certificates one entry", two_certs,
       "CertCompression BUG: no element to save uncompressed certificate", 0},
      {"announced length over the cap", huge, "", 0},
      {"certificate length over what remains", cert_too_long, "", 0},
      {"stream shorter than announced", short_stream, "", 0},
      {"no length", no_length, "", 0},
      {"entries at the limit", max_common, nullptr, kMaxChainEntries},
      {"entries over the limit", many_common, "too many certificates", 0},
  };
  for (const auto& c : cases) {
    auto r = DecompressChain(c.in, *data_);
    if (!c.err) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->size(), c.n) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    if (*c.err) {
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
  auto r = DecompressChain(common0, *data_);
  EXPECT_EQ((*r)[0], root_);

  // Through the certificate manager every decompression failure is one QuicError, and the
  // held chain stays.
  auto cm = NewCertManager(nullptr, data_);
  // An Error converts to true when it holds a failure, so this expects success. The root becomes
  // the held leaf that the loop below looks for after each failure.
  ASSERT_FALSE(cm->SetData(common0));
  for (const auto& c : cases) {
    // Inputs that succeed are skipped, since the expected leaf is the one set by common0.
    if (!c.err) continue;
    base::Error e = cm->SetData(c.in);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Code(), qerr::InvalidCryptoMessageParameter) << c.name;
    EXPECT_EQ(e.Detail(), "Certificate data invalid") << c.name;
    EXPECT_EQ(cm->GetLeafCert(), root_) << c.name;
  }
  // A compressed entry left without bytes fails the X.509 parse instead.
  Bytes empty_entry{1, 1, 0};
  // The list names two compressed entries but the stream carries the leaf alone. Decompression
  // therefore succeeds with an empty second certificate, and the error has a different kind from
  // those above.
  Bytes raw2;
  PutLE32(raw2, static_cast<uint32_t>(leaf_.size()));
  raw2.insert(raw2.end(), leaf_.begin(), leaf_.end());
  PutLE32(empty_entry, static_cast<uint32_t>(raw2.size()));
  Bytes z2 = Zlib(raw2);
  empty_entry.insert(empty_entry.end(), z2.begin(), z2.end());
  base::Error e = cm->SetData(empty_entry);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Kind(), base::ErrorKind::kQuic);
}

TEST_F(CertCompression, CompressRoundTrip) {
  std::vector<Bytes> chain{leaf_, inter_, root_};
  // The client knows set A: the intermediate and the root become common entries.
  Bytes ccs;
  // The first hash names a set that is not loaded here; the compressor has to pass over it and
  // still find set A behind it.
  PutLE64(ccs, 0x42);
  PutLE64(ccs, kSetA);
  auto c = CompressChain(chain, ccs, {}, *data_);
  ASSERT_TRUE(c.ok());
  // A compressed entry is one byte, so the intermediate's entry starts at offset 1.
  EXPECT_EQ((*c)[0], 1);
  EXPECT_EQ((*c)[1], 3);
  auto d = DecompressChain(*c, *data_);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(*d, chain);
  // No sets named: everything compressed.
  c = CompressChain(chain, {}, {}, *data_);
  ASSERT_TRUE(c.ok());
  // Three compressed entries of one byte each, then the zero that ends the list.
  EXPECT_EQ(Bytes(c->begin(), c->begin() + 4), (Bytes{1, 1, 1, 0}));
  d = DecompressChain(*c, *data_);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, chain);
  // Seven bytes cannot be a list of 8-byte hashes.
  EXPECT_FALSE(CompressChain(chain, Bytes(7), {}, *data_).ok());

  // Python's zlib reads what the compressor wrote, with and without common entries.
  for (bool with_set : {false, true}) {
    auto out = CompressChain(chain, with_set ? ccs : Bytes{}, {}, *data_);
    ASSERT_TRUE(out.ok());
    testing::WriteFile(dir_ + "/ours.bin", *out);
    // With --expand the script prints each certificate as a line of hex. The files after the set
    // hash must be in the order of set A, or its index 0 would pick the intermediate in place of
    // the root.
    auto r = testing::RunCommand(
        "/usr/bin/python3 " +
        testing::Quote(testing::SourceDir() + "/tests/crypto/compress_chain.py") + " --expand " +
        testing::Quote(dir_ + "/ours.bin") + " " + testing::Quote(dir_ + "/dict.bin") + " " +
        testing::Quote("1111222233334444=" + dir_ + "/ca.der," + dir_ + "/int.der"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, base::HexEncode(leaf_) + "\n" + base::HexEncode(inter_) + "\n" +
                            base::HexEncode(root_) + "\n");
  }
}

// A chain of every entry kind with the built-in sets, read back by Python's zlib and by ours.
TEST_F(CertCompression, BuiltinSetsCachedAndCompressedRoundTrip) {
  auto builtin = BuiltinCertCompressionData();
  const auto& s1 = builtin->sets.at(kCommonCertSet1Hash);
  const auto& s2 = builtin->sets.at(kCommonCertSet2Hash);
  auto in = [](const std::vector<Bytes>& set, const Bytes& c) {
    return std::find(set.begin(), set.end(), c) != set.end();
  };
  // S1[3] is only in the first set, S2[2] only in the second.
  ASSERT_FALSE(in(s2, s1[3]));
  // These two facts fix the entry kinds expected below: with just the first set offered, S2[2] has
  // to be compressed because that set lacks it.
  ASSERT_FALSE(in(s1, s2[2]));
  // Ends up as the lowest index in the first set whose certificate is also in the second. The
  // search has no bound, so it relies on the two sets overlapping.
  size_t both = 0;
  while (!in(s2, s1[both])) ++both;
  std::vector<Bytes> chain{leaf_, s1[3], s2[2], inter_, root_, s1[both]};
  Bytes ccs = NewCertManager(nullptr)->GetCommonCertificateHashes();
  Bytes ccrt;
  // Announcing this one hash makes the intermediate the cached entry; the leaf and the root are in
  // no offered list and stay compressed.
  PutLE64(ccrt, HashCert(inter_));

  auto out = CompressChain(chain, ccs, ccrt, *builtin);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Lists the entry types as digits by stepping over each entry: 13 bytes for a common one (1 + 8
  // + 4), 9 for a cached one (1 + 8), 1 for a compressed one.
  auto entries = [](const Bytes& b) {
    std::string kinds;
    for (size_t p = 0; p < b.size() && b[p] != 0;) {
      kinds += static_cast<char>('0' + b[p]);
      p += b[p] == 3 ? 13 : b[p] == 2 ? 9 : 1;
    }
    return kinds;
  };
  // In chain order: leaf compressed, S1[3] and S2[2] common, intermediate cached, root compressed,
  // the shared certificate common.
  EXPECT_EQ(entries(*out), "133213");
  Bytes s1Entry{3};
  PutLE64(s1Entry, kCommonCertSet1Hash);
  PutLE32(s1Entry, 3);
  EXPECT_TRUE(std::equal(s1Entry.begin(), s1Entry.end(), out->begin() + 1));

  testing::WriteFile(dir_ + "/all-kinds.bin", *out);
  std::string data = testing::SourceDir() + "/quic/internal/crypto/data/";
  // The chain carries just a hash for the intermediate, so the script is given the certificate
  // itself in the "cached=" argument.
  auto r = testing::RunCommand(
      "/usr/bin/python3 " +
      testing::Quote(testing::SourceDir() + "/tests/crypto/compress_chain.py") + " --expand " +
      testing::Quote(dir_ + "/all-kinds.bin") + " " + testing::Quote(data + "cert-substrings.bin") +
      " " + testing::Quote("e81a92926081e801=" + data + "common-set-e81a92926081e801.pem") + " " +
      testing::Quote("918215a28680ed7e=" + data + "common-set-918215a28680ed7e.pem") + " " +
      testing::Quote("cached=" + dir_ + "/int.der"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string want;
  for (const auto& c : chain) want += base::HexEncode(c) + "\n";
  EXPECT_EQ(r.output, want);

  // This side announces no cached certificates, so it refuses them.
  auto back = DecompressChain(*out, *builtin);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Text(), "unexpected cached certificate");

  // Without cached entries our side reads the chain back, using only the sets offered.
  Bytes only1;
  PutLE64(only1, kCommonCertSet1Hash);
  // Without cached hashes the intermediate changes from 2 to 1. Offering the first set alone also
  // turns S2[2] into a compressed entry, while the shared certificate stays common because the
  // first set holds it.
  struct Case {
    Bytes ccs;
    std::string kinds;
  } cases[] = {{ccs, "133113"}, {only1, "131113"}};
  for (const auto& c : cases) {
    out = CompressChain(chain, c.ccs, {}, *builtin);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(entries(*out), c.kinds);
    auto cm = NewCertManager(nullptr);
    ASSERT_FALSE(cm->SetData(*out));
    back = DecompressChain(*out, *builtin);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, chain);
  }
}

}  // namespace
}  // namespace quic::crypto
