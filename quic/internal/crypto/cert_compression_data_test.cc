/*
 * Ties the embedded certificate data to the checksums and the index kept in the source tree, then
 * exercises the process-wide pointer and the loading of replacement files. The expected values are
 * read from the data directory at run time, so the source tree must be present. The pointer is
 * shared by all tests in the process: the test that replaces it also restores it, and its first
 * check relies on no earlier replacement being left in place.
 */
#include "quic/internal/crypto/cert_compression_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "quic/internal/crypto/cert_data_files.h"
#include "quic/internal/crypto/cert_manager.h"
#include "quic/test_tools/reference_process.h"

namespace quic::crypto {
namespace {

using base::Bytes;

std::string DataDir() { return testing::SourceDir() + "/quic/internal/crypto/data"; }

// A file that cannot be opened yields an empty string, which then fails the callers' checks on row
// counts or the header line.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Sha256Hex(base::ByteSpan b) {
  uint8_t md[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr), 1);
  return base::HexEncode(base::ByteSpan(md, n));
}

// File name -> SHA-256 from the table of the data's README.
std::map<std::string, std::string> ReadmeChecksums(const std::string& readme) {
  std::map<std::string, std::string> out;
  // Matches a table row whose first cell is a name in backticks and which has a later cell of 64
  // lower-case hex digits, the form Sha256Hex produces. The dot does not cross a line end, so name
  // and checksum come from the same row.
  std::regex row(R"(\| `([^`]+)` \|.*\| `([0-9a-f]{64})` \|)");
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

TEST(CertCompressionData, EmbeddedBytesMatchTheReadmeChecksums) {
  std::string readme = ReadText(DataDir() + "/README.md");
  auto sums = ReadmeChecksums(readme);
  // Five rows: the three embedded files and the two that stay beside them. Together with the count
  // of embedded files below, this makes a file added on one side fail until the test is updated.
  ASSERT_EQ(sums.size(), 5u) << readme.substr(0, 200);

  std::map<std::string, Bytes> embedded;
  for (const auto& f : CertDataFiles())
    embedded[std::string(f.name)] = Bytes(f.data, f.data + f.size);
  ASSERT_EQ(embedded.size(), 3u);
  for (const auto& [name, bytes] : embedded) {
    // Checked before the lookup, because operator[] would insert an empty checksum for an unlisted
    // name.
    ASSERT_TRUE(sums.count(name)) << name;
    EXPECT_EQ(Sha256Hex(bytes), sums[name]) << name;
  }
  // The files that stay beside the data (index and vectors) are the published ones too.
  for (const char* name : {"common-sets.tsv", "compression-vectors.md"}) {
    Bytes b = testing::ReadFile(DataDir() + "/" + name);
    EXPECT_EQ(Sha256Hex(b), sums[name]) << name;
  }

  // The dictionary's Adler-32 as the README gives it: the DICTID of a stream made with it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, std::regex("Adler-32 `([0-9a-f]{8})`")));
  const Bytes& dict = BuiltinCertCompressionData()->dictionary;
  ASSERT_EQ(dict.size(), kCertDictionaryLength);
  // The inner call with a null buffer returns Adler-32's starting value, 1, from which the sum
  // over the dictionary runs.
  uLong adler = adler32(adler32(0, nullptr, 0), dict.data(), static_cast<uInt>(dict.size()));
  EXPECT_EQ(base::Sprintf("%08x", adler), m[1].str());
}

TEST(CertCompressionData, BuiltinSetsFollowTheIndex) {
  auto data = BuiltinCertCompressionData();
  ASSERT_EQ(data->sets.size(), 2u);
  std::istringstream tsv(ReadText(DataDir() + "/common-sets.tsv"));
  std::string line;
  std::getline(tsv, line);
  EXPECT_EQ(line, "set_hash\tindex\tsha256_der\tsubject");
  std::map<uint64_t, size_t> rows;
  while (std::getline(tsv, line)) {
    std::istringstream f(line);
    std::string hash, index, sha;
    // Reads the first three columns; the subject is left unread, so it is not compared with
    // anything.
    ASSERT_TRUE(std::getline(f, hash, '\t') && std::getline(f, index, '\t') &&
                std::getline(f, sha, '\t'))
        << line;
    uint64_t h = std::stoull(hash, nullptr, 16);
    size_t i = std::stoul(index);
    ASSERT_TRUE(data->sets.count(h)) << line;
    ASSERT_LT(i, data->sets.at(h).size()) << line;
    EXPECT_EQ(Sha256Hex(data->sets.at(h)[i]), sha) << line;
    // The counter starts at zero for each set, so its rows must read 0, 1, 2 and so on without a
    // gap or repeat. With the final counts of 54 and 52, this means that every certificate in both
    // sets was compared.
    EXPECT_EQ(i, rows[h]++) << "index order: " << line;
  }
  EXPECT_EQ(rows[kCommonCertSet1Hash], 54u);
  EXPECT_EQ(rows[kCommonCertSet2Hash], 52u);
  EXPECT_EQ(data->sets.at(kCommonCertSet1Hash).size(), 54u);
  EXPECT_EQ(data->sets.at(kCommonCertSet2Hash).size(), 52u);
}

TEST(CertCompressionData, ProcessStartsWithBothSetsAndTheDictionary) {
  auto current = CurrentCertCompressionData();
  // Compares the pointers, not the contents: until something is installed, both functions hand out
  // the same object.
  EXPECT_EQ(current, BuiltinCertCompressionData());
  // The common-hash answer: both hashes, 8 bytes little-endian each, in either order.
  Bytes ccs = NewCertManager(nullptr)->GetCommonCertificateHashes();
  ASSERT_EQ(ccs.size(), 16u);
  std::string a = base::HexEncode(base::ByteSpan(ccs).first(8));
  std::string b = base::HexEncode(base::ByteSpan(ccs).last(8));
  // Sorting the two hex strings makes the check independent of the order in which the hashes are
  // sent.
  if (a > b) std::swap(a, b);
  EXPECT_EQ(a, "01e8816092921ae8");
  EXPECT_EQ(b, "7eed8086a2158291");
  EXPECT_EQ(NewCertManager(nullptr, nullptr)->GetCommonCertificateHashes(), ccs);

  // An empty object is not null, so it is installed as it is. The null call below must follow, or
  // later tests in this process would run without sets.
  SetCertCompressionData(std::make_shared<CertCompressionData>());
  EXPECT_TRUE(CurrentCertCompressionData()->sets.empty());
  SetCertCompressionData(nullptr);
  EXPECT_EQ(CurrentCertCompressionData(), BuiltinCertCompressionData());
}

TEST(CertCompressionData, NamedFilesReplaceTheirPart) {
  const std::string& dir = testing::TestPki::Dir();
  ASSERT_FALSE(dir.empty()) << "openssl could not make the test PKI";
  auto builtin = BuiltinCertCompressionData();
  // The content is arbitrary, as a dictionary is checked for its length alone; the second file is
  // one byte too long.
  Bytes dict(kCertDictionaryLength, 0x5a);
  testing::WriteFile(dir + "/d1484.bin", dict);
  testing::WriteFile(dir + "/d1485.bin", Bytes(kCertDictionaryLength + 1));
  // Set 2 as concatenated DER, in reverse order: same size, other content.
  Bytes reversed;
  const auto& set2 = builtin->sets.at(kCommonCertSet2Hash);
  // The test comes before the decrement, so an unsigned index can run down to 0: for 52
  // certificates it visits 51 to 0.
  for (size_t i = set2.size(); i-- > 0;)
    reversed.insert(reversed.end(), set2[i].begin(), set2[i].end());
  testing::WriteFile(dir + "/set2-reversed.der", reversed);

  CertCompressionSettings s;
  s.dictionary_file = dir + "/d1484.bin";
  auto d = LoadCertCompressionData(s);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->dictionary, dict);
  EXPECT_EQ((*d)->sets, builtin->sets);

  // Clears the dictionary path as well, so this load replaces the second set alone.
  s = {};
  s.sets = {{kCommonCertSet2Hash, dir + "/set2-reversed.der"}};
  d = LoadCertCompressionData(s);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->dictionary, builtin->dictionary);
  EXPECT_EQ((*d)->sets.at(kCommonCertSet1Hash), builtin->sets.at(kCommonCertSet1Hash));
  EXPECT_EQ((*d)->sets.at(kCommonCertSet2Hash).front(), set2.back());
  // The hashes come from the map keys, so swapping a set's content leaves the client's offer
  // unchanged.
  EXPECT_EQ((*d)->CommonSetHashes(), builtin->CommonSetHashes());

  // Each err is a fragment to find in the text, since the full text may also carry paths and
  // wrapped causes. The 0x77 case names a readable certificate file, so it is the hash that gets
  // refused. In the last case the first entry loads and the second trips the duplicate check.
  struct Case {
    CertCompressionSettings s;
    std::string err;
  } bad[] = {
      {{{{kCommonCertSet1Hash, dir + "/int.pem"}}, ""},
       "common certificate set e81a92926081e801: expected 54 certificates, got 1"},
      {{{}, dir + "/d1485.bin"}, "expected 1484 bytes, got 1485"},
      {{{{kCommonCertSet1Hash, dir + "/missing.pem"}}, ""}, "missing.pem"},
      {{{{kCommonCertSet1Hash, dir + "/d1484.bin"}}, ""},
       "common certificate set e81a92926081e801"},
      {{{{0x77, dir + "/int.pem"}}, ""},
       "common certificate set 0000000000000077: not a published set"},
      {{{{kCommonCertSet2Hash, dir + "/set2-reversed.der"},
         {kCommonCertSet2Hash, dir + "/set2-reversed.der"}},
        ""},
       "common certificate set 918215a28680ed7e named twice"},
  };
  for (const auto& c : bad) {
    auto r = LoadCertCompressionData(c.s);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace quic::crypto
