// Interop with the Go toolchain's own encoding package, through tests/go/valenc: Go encodes
// random values and the C++ decoder must yield the same values; the C++ encoder's bytes must
// equal Go's when ids start at 65; Go decodes what C++ encodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/internal/wire/value_json.h"
#include "quic/internal/wire/value_registry.h"
#include "quic/test_tools/oracle.h"
#include "quic/test_tools/temp_dir.h"
#include "quic/test_tools/value_test_record.h"

namespace quic::wire::value {
namespace {

// Empty lines are dropped, so the callers can compare the line count with the number of values.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The Go program is built once for the suite and shared through static members. Each test then
// runs it as a separate process, with hex and JSON lines as the common language.
class ValueInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_tools::OracleMissing(test_tools::OracleKind::kGo).empty()) return;
    dir_ = std::make_unique<test_tools::TempDir>("valenc-interop");
    oracle_ = dir_->File("valenc_oracle");
    test_tools::ProcessResult r = test_tools::BuildGo("tests/go/valenc/valenc_oracle.go", oracle_);
    // The failure is kept as text because SetUp checks it before each test and reports it there.
    if (!r.ok()) build_error_ = "building the Go oracle failed: " + r.out + r.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override {
    REQUIRE_ORACLE(test_tools::OracleKind::kGo);
    ASSERT_TRUE(build_error_.empty()) << build_error_;
  }

  // Runs the oracle with `args` (split at spaces), feeding `input`; returns its stdout.
  static std::string RunOracle(const std::string& args, const std::string& input = "") {
    // The program path comes first, as argv expects. Splitting at whitespace means no single
    // argument can contain a space.
    std::vector<std::string> argv = {oracle_};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    test_tools::ProcessOptions o;
    o.input = input;
    test_tools::ProcessResult r = test_tools::RunProcess(argv, o);
    // Fatal gtest assertions need a function returning void, so this one only records the failure
    // and the output is still returned. Callers check the line count before they index into it.
    EXPECT_EQ(r.status, 0) << "oracle " << args << ": " << r.err;
    return r.out;
  }

  // The first output line is the whole stream in hex, and the other 300 are the same values as
  // JSON, hence 301 lines. The values are decoded from memory, decoded again through a callback,
  // and finally rebuilt from the JSON and encoded to compare bytes.
  template <typename T>
  void GoEncodesCppDecodes(const std::string& type) {
    std::vector<std::string> lines = Lines(RunOracle("encode " + type + " 7 300"));
    ASSERT_EQ(lines.size(), 301u);
    base::Bytes stream;
    ASSERT_TRUE(base::HexDecode(lines[0], stream));

    // In memory, one decoder for the stream.
    base::ByteReader r(stream);
    Decoder dec(r);
    std::vector<T> values;
    for (size_t i = 1; i < lines.size(); ++i) {
      // Zero fields are absent from the bytes, so each value starts from a fresh object and
      // nothing can carry over from the previous one.
      T v{};
      base::Error e = dec.Decode(v);
      ASSERT_FALSE(e) << "value " << i << ": " << e.Text();
      EXPECT_EQ(ToJson(v), nlohmann::json::parse(lines[i])) << "value " << i;
      values.push_back(v);
    }
    // End of input right after the last value shows that no bytes were left over.
    T extra{};
    EXPECT_TRUE(dec.Decode(extra).IsEOF());

    // From a stream source, the same values.
    size_t pos = 0;
    // The callback delivers exactly n bytes or an error. It reports a plain EOF only when nothing
    // is left, and UnexpectedEOF when some bytes remain but fewer than asked for.
    Decoder sdec([&](uint8_t* dst, size_t n) -> base::Error {
      if (pos == stream.size()) return base::Error::EOF_();
      if (stream.size() - pos < n) return base::Error::UnexpectedEOF();
      std::copy(stream.begin() + pos, stream.begin() + pos + n, dst);
      pos += n;
      return {};
    });
    for (size_t i = 0; i < values.size(); ++i) {
      T v{};
      ASSERT_FALSE(sdec.Decode(v)) << i;
      EXPECT_EQ(v, values[i]) << i;
    }
    EXPECT_TRUE(sdec.Decode(extra).IsEOF());

    // The same values from the JSON, encoded here with Go's numbering: the same bytes.
    SetFirstTypeId(65);
    base::Bytes mine;
    // One encoder serves all values, so each definition is sent once, as in the single Go stream.
    // A new encoder per value would repeat definitions and the bytes would differ.
    Encoder enc(mine);
    for (size_t i = 1; i < lines.size(); ++i) {
      T v{};
      ASSERT_FALSE(FromJson(nlohmann::json::parse(lines[i]), v)) << i;
      ASSERT_FALSE(enc.Encode(v)) << i;
    }
    EXPECT_EQ(base::HexEncode(mine), lines[0]);
    // The first id is set by a free function, not through the encoder, so 65 would stay in force
    // beyond this point.
    SetFirstTypeId(64);
  }

  template <typename T>
  void CppEncodesGoDecodes(const std::string& type, T (*gen)(std::mt19937_64&)) {
    // The constant seed repeats the same generator sequence in each run, so a failing index can be
    // looked at again.
    std::mt19937_64 rng(0x76616c656e63);
    std::vector<T> values;
    base::Bytes stream;
    Encoder enc(stream);
    for (int i = 0; i < 300; ++i) {
      values.push_back(gen(rng));
      ASSERT_FALSE(enc.Encode(values.back())) << i;
    }
    std::vector<std::string> lines =
        Lines(RunOracle("decode " + type, base::HexEncode(stream) + "\n"));
    ASSERT_EQ(lines.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      // Parsed JSON is compared rather than text, so key order and spacing do not matter.
      EXPECT_EQ(nlohmann::json::parse(lines[i]), ToJson(values[i])) << "value " << i;
    }
  }

  static inline std::string build_error_, oracle_;
  static inline std::unique_ptr<test_tools::TempDir> dir_;
};

// True about two times in three. The generators return a zero or empty value otherwise, which
// exercises the fields the encoder leaves out.
bool Some(std::mt19937_64& r) { return r() % 3 != 0; }

template <typename I>
I RandInt(std::mt19937_64& r) {
  if (!Some(r)) return 0;
  // A quarter of these draws are small numbers, a quarter are the limits of the type and half use
  // its full width. For unsigned types the small negatives wrap, so -1 becomes 255 in a uint8_t.
  switch (r() % 4) {
    case 0:
      return static_cast<I>(static_cast<int>(r() % 256) - 128);
    case 1:
      return r() % 2 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
    default:
      return static_cast<I>(r());
  }
}

std::string RandText(std::mt19937_64& r) {
  // Whole pieces are appended, so multi-byte characters are never cut and the text stays valid
  // UTF-8. The modulus 11 below must match the number of pieces.
  static const char* pieces[] = {"a", "Z", "0", ":", " ", "\t", "\"", "\\", "é", "€", "😀"};
  std::string s;
  if (!Some(r)) return s;
  for (size_t i = 0, n = r() % 20; i < n; ++i) s += pieces[r() % 11];
  return s;
}

base::Bytes RandBytes(std::mt19937_64& r) {
  base::Bytes b;
  if (!Some(r)) return b;
  // At least one byte is added here, so empty results come only from the check above.
  for (size_t i = 0, n = 1 + r() % 20; i < n; ++i) b.push_back(static_cast<uint8_t>(r()));
  return b;
}

double RandDouble(std::mt19937_64& r) {
  if (!Some(r)) return 0;
  for (;;) {
    uint64_t bits = r();
    // Half the draws are raw bit patterns, which reach extreme exponents; the rest are eighths
    // from -125 to 124.875, which a double holds exactly.
    double d = r() % 2 ? std::bit_cast<double>(bits) : static_cast<double>(bits % 2000) / 8 - 125;
    // JSON has no number for NaN or infinity, so these are drawn again. Zero, including negative
    // zero, is also rejected, which leaves the early return as its only source.
    if (std::isfinite(d) && d != 0) return d;
  }
}

float RandFloat(std::mt19937_64& r) {
  if (!Some(r)) return 0;
  for (;;) {
    auto bits = static_cast<uint32_t>(r());
    // Same scheme with quarters, from -250 to 249.75.
    float f = r() % 2 ? std::bit_cast<float>(bits) : static_cast<float>(bits % 2000) / 4 - 250;
    if (std::isfinite(f) && f != 0) return f;
  }
}

ValueTime RandTime(std::mt19937_64& r) {
  if (!Some(r)) return {};
  // Seconds reach 100000000000 either side of 1970, roughly 3,169 years, so many times lie before
  // the epoch.
  int64_t unix = static_cast<int64_t>(r() % 200000000000ULL) - 100000000000LL;
  auto nanos = static_cast<uint32_t>(r() % 1000000000);
  switch (r() % 3) {
    case 0:
      return *ValueTime::FromUnix(unix, nanos);
    case 1:
      return *ValueTime::FromUnix(unix, nanos, ValueTime::Zone::kLocal);
    default:
      for (;;) {
        // Offsets run from -18 hours to one second short of +18. Dropping the seconds rounds
        // toward zero, so -3661 becomes -3660, while about half of the positive offsets keep
        // theirs.
        auto off = static_cast<int32_t>(r() % (2 * 18 * 3600)) - 18 * 3600;
        // The Go toolchain reads the seconds byte of negative offsets back unsigned.
        if (r() % 2 || off < 0) off -= off % 60;
        // An offset equal to the local zone's decodes as a local time on both sides.
        if (off / 60 != -1 && off != LocalOffsetAt(unix)) {
          // The minute value -1 is excluded above because Go's binary time form uses it to mark
          // UTC.
          return *ValueTime::FromUnix(unix, nanos, ValueTime::Zone::kFixed, off);
        }
      }
  }
}

// Braced initialisation evaluates left to right, so the number is drawn before the text.
TestInner RandInner(std::mt19937_64& r) { return TestInner{RandInt<int64_t>(r), RandText(r)}; }

TestRecord RandTestRecord(std::mt19937_64& r) {
  TestRecord v;
  v.Bool = r() % 2;
  v.Int8 = RandInt<int8_t>(r);
  v.Int16 = RandInt<int16_t>(r);
  v.Int32 = RandInt<int32_t>(r);
  v.Int64 = RandInt<int64_t>(r);
  v.Uint8 = RandInt<uint8_t>(r);
  v.Uint16 = RandInt<uint16_t>(r);
  v.Uint32 = RandInt<uint32_t>(r);
  v.Uint64 = RandInt<uint64_t>(r);
  v.Float32 = RandFloat(r);
  v.Float64 = RandDouble(r);
  v.Text = RandText(r);
  v.Bytes = RandBytes(r);
  v.Nested = RandInner(r);
  v.When = RandTime(r);
  v.Wait = base::Duration::Nanoseconds(RandInt<int64_t>(r));
  // All lists get the same length, from 0 to 3. Elements may be zero, and unlike zero record
  // fields these must still be sent, or the list would lose its positions.
  for (size_t i = 0, n = r() % 4; i < n; ++i) {
    v.Texts.push_back(RandText(r));
    v.BytesList.push_back(RandBytes(r));
    v.Ints.push_back(RandInt<int32_t>(r));
    v.Inners.push_back(RandInner(r));
    v.Times.push_back(RandTime(r));
    std::vector<int64_t> row;
    // A row may stay empty, which tests a zero count inside a non-empty list.
    for (size_t j = 0, m = r() % 3; j < m; ++j) row.push_back(RandInt<int64_t>(r));
    v.Matrix.push_back(row);
  }
  return v;
}

PathInfoFrame RandPathInfo(std::mt19937_64& r) {
  PathInfoFrame f;
  f.PathID = RandInt<uint8_t>(r);
  f.Priority = RandInt<uint8_t>(r);
  // When the check fails the address keeps its default, so frames with few fields set also occur.
  if (Some(r)) {
    f.LocalAddr = std::to_string(r() % 256) + "." + std::to_string(r() % 256) +
                  ".0.1:" + std::to_string(r() % 65536);
  }
  if (Some(r)) f.NIC = "wlan" + std::to_string(r() % 10);
  return f;
}

TEST_F(ValueInteropTest, GoEncodesTestRecord) { GoEncodesCppDecodes<TestRecord>("TestRecord"); }

TEST_F(ValueInteropTest, GoEncodesPathInfoFrame) {
  GoEncodesCppDecodes<PathInfoFrame>("PathInfoFrame");
}

// Answers of every kind Go encodes (maps, arrays, complex numbers, interface values with their
// definitions inside, times, records, lists) are dropped whole: the marker after each decodes.
TEST_F(ValueInteropTest, GoBodiesOfEveryKindAreSkipped) {
  std::vector<std::string> lines = Lines(RunOracle("bodies"));
  ASSERT_EQ(lines.size(), 1u);
  base::Bytes stream;
  ASSERT_TRUE(base::HexDecode(lines[0], stream));
  // Through the stream reader too, which must take exactly each message and no byte more.
  size_t pos = 0;
  Decoder dec([&](uint8_t* dst, size_t n) -> base::Error {
    if (pos == stream.size()) return base::Error::EOF_();
    if (stream.size() - pos < n) return base::Error::UnexpectedEOF();
    std::copy_n(stream.begin() + static_cast<ptrdiff_t>(pos), n, dst);
    pos += n;
    return {};
  });
  std::vector<std::string> kinds;
  // Bodies and markers alternate, and PathID counts the markers from 1. A skip that takes too much
  // or too little therefore shows at the very next marker.
  for (int i = 1;; ++i) {
    base::Error e = dec.Discard();
    // The stream may end only where a body would start; an end in place of a marker fails the
    // assertion below.
    if (e.IsEOF()) break;
    ASSERT_FALSE(e) << "body " << i << ": " << e.Text();
    PathInfoFrame marker;
    e = dec.Decode(marker);
    ASSERT_FALSE(e) << "marker " << i << ": " << e.Text();
    ASSERT_EQ(marker.PathID, i);
    kinds.push_back(marker.NIC);
  }
  EXPECT_EQ(pos, stream.size());
  // The loop accepts any number of pairs, so the count and the last name catch a stream that ends
  // early. Both must change when the Go program gains a body.
  EXPECT_EQ(kinds.size(), 19u);
  EXPECT_EQ(kinds.back(), "records");
}

TEST_F(ValueInteropTest, GoDecodesTestRecord) {
  CppEncodesGoDecodes<TestRecord>("TestRecord", RandTestRecord);
}

TEST_F(ValueInteropTest, GoDecodesPathInfoFrame) {
  CppEncodesGoDecodes<PathInfoFrame>("PathInfoFrame", RandPathInfo);
}

}  // namespace
}  // namespace quic::wire::value
