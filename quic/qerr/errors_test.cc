/*
 * Pins down how error codes turn into text and how errors of other kinds turn into QUIC errors.
 * Expected names come from a fixture for the full sweep and from literals elsewhere, so a mistake
 * shared by the table and the fixture can still show up. The later tests go through Error and
 * ToQuicError, checking the code, detail and text that come out. A log capture tells conversions
 * that pass quietly from those that must leave a log entry.
 */
#include "quic/qerr/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_capture.h"

namespace quic::qerr {
namespace {

// Fixtures sit beside this file.
std::string TestData(const std::string& name) {
  // ctest names the source tree; __FILE__ may be relative to the build folder.
  if (const char* src = std::getenv("CORVANE_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/quic/qerr/testdata/" + name;
  }
  std::string here = __FILE__;
  // With no slash in the path, find_last_of gives npos, and adding 1 wraps to 0: the prefix is
  // then empty and the result is relative to the working directory.
  return here.substr(0, here.find_last_of('/') + 1) + "testdata/" + name;
}

// The named codes, read from a fixture kept apart from the code under test.
std::map<ErrorCode, std::string> LoadNames() {
  std::string path = TestData("error_codes.txt");
  std::ifstream in(path);
  // An ASSERT cannot be used in a function that returns a value, so an unreadable file yields an
  // empty map and the caller's size check ends the test.
  EXPECT_TRUE(in.good()) << path;
  std::map<ErrorCode, std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    ErrorCode n;
    std::string name;
    ls >> n >> name;
    // A number listed twice keeps its last name and leaves the map one short, which the caller's
    // count catches.
    names[n] = name;
  }
  return names;
}

TEST(ErrorCodeTest, EveryNumberAgainstTheFixture) {
  auto names = LoadNames();
  ASSERT_EQ(names.size(), 85u);
  for (ErrorCode c = 0; c < 200; ++c) {
    auto it = names.find(c);
    // Codes missing from the fixture must print as their number: 46 expects "InvalidStreamData",
    // 47 expects "ErrorCode(47)".
    std::string want = it != names.end() ? it->second : "ErrorCode(" + std::to_string(c) + ")";
    EXPECT_EQ(ErrorCodeString(c), want) << c;
    EXPECT_EQ(CodeError(c).Text(), want) << c;
  }
  // The greatest 32-bit value must print unsigned; by way of a signed int it would come out as -1.
  EXPECT_EQ(ErrorCodeString(4294967295u), "ErrorCode(4294967295)");
}

TEST(ErrorCodeTest, UnnamedNumbers) {
  for (ErrorCode c : {0u, 15u, 21u, 47u, 66u, 89u, 96u, 98u}) {
    EXPECT_EQ(ErrorCodeString(c), "ErrorCode(" + std::to_string(c) + ")");
  }
  // 46 and 97 sit right beside unnamed numbers, so a table shifted by one fails here without the
  // fixture.
  EXPECT_EQ(ErrorCodeString(46), "InvalidStreamData");
  EXPECT_EQ(ErrorCodeString(97), "HeadersStreamDataDecompressFailure");
}

TEST(ErrorCodeTest, ConstantsMatchTheirNames) {
  EXPECT_EQ(ErrorCodeString(InternalError), "InternalError");
  EXPECT_EQ(ErrorCodeString(CryptoTooManyEntries), "CryptoTooManyEntries");
  EXPECT_EQ(ErrorCodeString(InvalidVersionNegotiationPacket), "InvalidVersionNegotiationPacket");
  EXPECT_EQ(ErrorCodeString(HeadersStreamDataDecompressFailure),
            "HeadersStreamDataDecompressFailure");
}

TEST(ErrorCodeTest, BareCodeError) {
  base::Error e = CodeError(InvalidVersionNegotiationPacket);
  EXPECT_EQ(e.Kind(), base::ErrorKind::kCode);
  EXPECT_EQ(e.Code(), 10u);
  EXPECT_EQ(e.Text(), "InvalidVersionNegotiationPacket");
  EXPECT_FALSE(IsQuicError(e));
}

TEST(QuicErrorTest, Text) {
  struct {
    ErrorCode code;
    const char* msg;
    const char* text;
  } cases[] = {
      {46, "data overflows maximum offset", "InvalidStreamData: data overflows maximum offset"},
      {25, "No recent network activity.", "NetworkIdleTimeout: No recent network activity."},
      {47, "data len 8 too short", "ErrorCode(47): data len 8 too short"},
      {50, "", "EmptyStreamFrameNoFin: "},
  };
  // The cases include an unnamed code, which still takes a message, and an empty message, which
  // keeps the colon and space that a bare code's text lacks.
  for (auto c : cases) {
    base::Error e = Error(c.code, c.msg);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_TRUE(IsQuicError(e));
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Detail(), c.msg);
    QuicError q = AsQuicError(e);
    EXPECT_EQ(q.ErrorCode, c.code);
    EXPECT_EQ(q.ErrorMessage, c.msg);
  }
}

TEST(QuicErrorTest, TimeoutExactlyForThreeCodes) {
  for (ErrorCode c = 0; c < 128; ++c) {
    bool want = c == 25 || c == 67 || c == 74;
    EXPECT_EQ(Timeout(c), want) << c;
    EXPECT_EQ(IsTimeout(Error(c, "x")), want) << c;
  }
  EXPECT_TRUE(IsTimeout(Error(25, "No recent network activity.")));
  // The message is the same as above and only the code differs, so the code decides, not the text.
  EXPECT_FALSE(IsTimeout(Error(16, "No recent network activity.")));
  EXPECT_FALSE(IsTimeout(base::Error::New("NetworkIdleTimeout")));
}

class ToQuicErrorTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const { return log_.Messages(); }
  base::LogCapture log_;
};

TEST_F(ToQuicErrorTest, BareCodeGetsEmptyMessage) {
  base::Error q = ToQuicError(CodeError(50));
  EXPECT_TRUE(IsQuicError(q));
  EXPECT_EQ(q.Code(), 50u);
  EXPECT_EQ(q.Detail(), "");
  EXPECT_EQ(q.Text(), "EmptyStreamFrameNoFin: ");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ToQuicErrorTest, QuicErrorIsReturnedItself) {
  base::Error e = Error(InvalidStreamData, "data overflows maximum offset");
  base::Error q = ToQuicError(e);
  // Were it treated as a foreign error, its code would become InternalError and its old text would
  // move into the detail.
  EXPECT_TRUE(q.Same(e));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ToQuicErrorTest, OtherErrorsAreLoggedAndBecomeInternal) {
  const std::string t = "socket closed: use of closed network connection";
  base::Error q = ToQuicError(base::Error::New(t));
  EXPECT_EQ(q.Code(), InternalError);
  EXPECT_EQ(q.Detail(), t);
  EXPECT_EQ(q.Text(), "InternalError: " + t);
  // ASSERT rather than EXPECT, because the next lines index the first entry.
  ASSERT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.Entries()[0].level, base::LogLevel::kError);
  EXPECT_EQ(Lines()[0], "Internal error: " + t);

  // A wrapped QuicError is not a QuicError itself.
  base::Error wrapped = base::Error::Wrap(Error(25, "idle"), "session");
  base::Error q2 = ToQuicError(wrapped);
  // The inner code 25 does not carry over; it survives only as its name within the detail.
  EXPECT_EQ(q2.Code(), InternalError);
  EXPECT_EQ(q2.Detail(), "session: NetworkIdleTimeout: idle");
  // The capture lasts for the whole test, so this counts the earlier conversion's entry plus one
  // for the wrapped error.
  EXPECT_EQ(Lines().size(), 2u);

  base::Error q3 = ToQuicError(base::Error::EOF_());
  EXPECT_EQ(q3.Text(), "InternalError: EOF");
}

}  // namespace
}  // namespace quic::qerr
