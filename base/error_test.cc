/*
 * Covers empty, plain, wrapped and shared errors, then Result and the propagation macro, and ends
 * with a death test for shared errors during process exit. Several checks turn on the difference
 * between equal text and the same node: Same compares handles, so only copies of one Error match.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace base {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.Code(), 0u);
  EXPECT_FALSE(e.IsEOF());
  // Is walks nodes and an empty error has none, so the answer is false even for kPlain, which
  // Kind() would report.
  EXPECT_FALSE(e.Is(ErrorKind::kPlain));
  EXPECT_FALSE(e.Unwrap());
}

TEST(ErrorTest, PlainAndMake) {
  Error p = Error::New("boom");
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(p.Text(), "boom");
  EXPECT_EQ(p.Kind(), ErrorKind::kPlain);
  EXPECT_EQ(ErrorText(p), "boom");

  Error q = Error::Make(ErrorKind::kQuic, "InvalidStreamData: x", 46, "x");
  EXPECT_EQ(q.Kind(), ErrorKind::kQuic);
  EXPECT_EQ(q.Code(), 46u);
  EXPECT_EQ(q.Detail(), "x");
}

TEST(ErrorTest, WrapKeepsCauseForIsAndUnwrap) {
  Error cause = Error::UnexpectedEOF();
  Error w = Error::Wrap(cause, "reading header");
  EXPECT_EQ(w.Text(), "reading header: unexpected EOF");
  EXPECT_EQ(w.Kind(), ErrorKind::kPlain);
  // The wrapper itself is kPlain; the match comes from its cause.
  EXPECT_TRUE(w.Is(ErrorKind::kUnexpectedEOF));
  EXPECT_FALSE(w.Is(ErrorKind::kEOF));
  EXPECT_TRUE(w.Unwrap().Same(cause));
  Error w2 = Error::Wrap(w, "outer");
  EXPECT_EQ(w2.Text(), "outer: reading header: unexpected EOF");
  // Found two links down: "outer", then "reading header", then the unexpected EOF.
  EXPECT_TRUE(w2.Is(ErrorKind::kUnexpectedEOF));
}

TEST(ErrorTest, EOFKinds) {
  EXPECT_EQ(Error::EOF_().Text(), "EOF");
  EXPECT_TRUE(Error::EOF_().IsEOF());
  // Each call copies a handle to one shared node, so identity holds across calls.
  EXPECT_TRUE(Error::EOF_().Same(Error::EOF_()));
  EXPECT_EQ(Error::UnexpectedEOF().Text(), "unexpected EOF");
  EXPECT_FALSE(Error::UnexpectedEOF().IsEOF());
  // A wrapped EOF is no longer the end of data itself.
  EXPECT_FALSE(Error::Wrap(Error::EOF_(), "x").IsEOF());
}

TEST(ErrorTest, SameIsIdentityNotEquality) {
  Error a = Error::New("same text"), b = Error::New("same text");
  Error a2 = a;
  EXPECT_TRUE(a.Same(a2));
  EXPECT_FALSE(a.Same(b));
}

// Counts how often the macro's expression is evaluated.
int errorTestSharedMade = 0;
Error ErrorTestCountedError() {
  ++errorTestSharedMade;
  return Error::New("made once");
}
// Puts the macro in a function so that repeated calls pass through one expansion, and thus one
// static.
const Error& ErrorTestSharedAtOnePlace() { return BASE_SHARED_ERROR(ErrorTestCountedError()); }

TEST(ErrorTest, SharedErrorIsMadeOncePerPlace) {
  const Error& first = ErrorTestSharedAtOnePlace();
  // Compares addresses: the same Error object comes back, not merely an equal handle.
  EXPECT_EQ(&first, &ErrorTestSharedAtOnePlace());
  EXPECT_TRUE(first.Same(ErrorTestSharedAtOnePlace()));
  EXPECT_EQ(errorTestSharedMade, 1);
  EXPECT_EQ(first.Text(), "made once");
  // The same text at another place is another error.
  EXPECT_FALSE(first.Same(BASE_SHARED_ERROR(Error::New("made once"))));
}

TEST(ResultTest, ValueOrError) {
  Result<int> v = 7;
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_EQ(v.value_or(1), 7);
  Result<int> e = Error::New("no");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "no");
  // With an error present, value_or returns its argument and does not read the empty optional.
  EXPECT_EQ(e.value_or(1), 1);
  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  // The cast selects the rvalue overload of value(), so the string is moved out of the Result
  // instead of copied.
  std::string moved = std::move(s).value();
  EXPECT_EQ(moved, "abc");
}

Error Step(bool fail) { return fail ? Error::New("step failed") : Error(); }
// With fail true the macro returns Step's error; with false the empty error lets execution go on
// to "reached end".
Error RunSteps(bool fail) {
  BASE_RETURN_IF_ERROR(Step(fail));
  return Error::New("reached end");
}

TEST(ResultTest, ReturnIfErrorMacro) {
  EXPECT_EQ(RunSteps(true).Text(), "step failed");
  EXPECT_EQ(RunSteps(false).Text(), "reached end");
}

}  // namespace
}  // namespace base

// A pooled thread may still be reading a socket, and so copying the EOF error, while the
// process exits and destroys its statics.
TEST(ErrorDeathTest, SharedErrorsOutliveTheProcessExit) {
  // The threadsafe style runs the test binary again for the child instead of only forking, which
  // suits a test that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child process the detached thread keeps copying both errors while exit destroys the
  // statics. A crash or the abort would end the child by a signal and miss the expected exit code
  // 0.
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::thread([&started] {
          for (;;) {
            base::Error e = base::Error::EOF_();
            base::Error u = base::Error::UnexpectedEOF();
            started.store(true);
            if (e.Text().empty() || u.Text().empty()) std::abort();
          }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
