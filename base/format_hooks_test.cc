// How values opt into formatting, and the forms the Go table cannot show (live addresses,
// optionals, C++-only types).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"

namespace demo {

// Members named in C++ style; the printed names are chosen by hand.
struct AckRange {
  uint64_t smallest;
  uint64_t largest;
};
// The pointer only selects the overload and is never read, so the name cannot depend on an
// instance.
inline std::string_view GoTypeName(const AckRange*) { return "wire.AckRange"; }
template <class V>
void GoFields(V& v, const AckRange& r) {
  v.Field("Smallest", r.smallest);
  v.Field("Largest", r.largest);
}

class Secret {
 public:
  Secret(std::string user, std::string pass) : User(std::move(user)), pass_(std::move(pass)) {}
  BASE_GO_RECORD_FRIEND(Secret, User, Pass)

 private:
  std::string User;
  std::string pass_;
};

// No type name given.
struct Anon {
  int X;
};
template <class V>
void GoFields(V& v, const Anon& a) {
  v.Field("X", a.X);
}

// Full control: prints a masked text honouring the width.
struct Password {
  std::string value;
};
// One asterisk per byte of the value, so the length of the text still shows.
inline void GoFormat(base::Formatter& f, const Password& p) {
  f.PadString(std::string(p.value.size(), '*'));
}

// Puts a type with its own GoFormat inside a macro-made record, so a test can see that hook run
// for a field.
struct Pair {
  Password P;
  int N;
};
BASE_GO_RECORD(Pair, P, N)

}  // namespace demo

namespace base {
namespace {

TEST(FormatHooks, HandWrittenFields) {
  demo::AckRange r{1, 3};
  EXPECT_EQ(Sprintf("%v", r), "{1 3}");
  EXPECT_EQ(Sprintf("%+v", r), "{Smallest:1 Largest:3}");
  // Inside a list each element repeats its type name, and %#v writes unsigned fields in hex.
  EXPECT_EQ(Sprintf("%#v", std::vector<demo::AckRange>{r}),
            "[]wire.AckRange{wire.AckRange{Smallest:0x1, Largest:0x3}}");
  EXPECT_EQ(Sprintf("%T %d", r, r), "wire.AckRange {1 3}");
}

TEST(FormatHooks, RecordWithoutTypeName) {
  // With no GoTypeName overload the name falls back to struct. A verb that does not suit a field
  // is reported inside the braces, so the rest of the record still prints.
  EXPECT_EQ(Sprintf("%T %#v %s", demo::Anon{1}, demo::Anon{1}, demo::Anon{1}),
            "struct struct{X:1} {%!s(int=1)}");
}

TEST(FormatHooks, FriendMacroSeesPrivateMembers) {
  demo::Secret s("u", "p");
  EXPECT_EQ(Sprintf("%+v", s), "{User:u Pass:p}");
  EXPECT_EQ(Sprintf("%#v", s), "Secret{User:\"u\", Pass:\"p\"}");
}

TEST(FormatHooks, GoFormatHook) {
  // Three asterisks in a width of six leave three leading spaces.
  EXPECT_EQ(Sprintf("[%6v]", demo::Password{"abc"}), "[   ***]");
  EXPECT_EQ(Sprintf("%+v", demo::Pair{{"ab"}, 2}), "{P:** N:2}");
}

TEST(FormatHooks, ErrorfKeepsWrappedCause) {
  Error cause = Error::EOF_();
  Error e = Errorf("read header: %w", cause);
  EXPECT_EQ(e.Text(), "read header: EOF");
  // Compares identity, not text: the wrapper must hold the very error that was passed in.
  EXPECT_TRUE(e.Unwrap().Same(cause));
  EXPECT_TRUE(e.Is(ErrorKind::kEOF));
  Error plain = Errorf("no cause %v", cause);
  EXPECT_EQ(plain.Text(), "no cause EOF");
  // %v copies the cause's text but keeps no link to it; only %w makes it reachable through Unwrap.
  EXPECT_FALSE(plain.Unwrap());
  EXPECT_EQ(Errorf("x").Text(), "x");
}

TEST(FormatHooks, Appendf) {
  std::string s = "a=";
  Appendf(s, "%d", 1);
  Appendf(s, " b=%v", "x");
  EXPECT_EQ(s, "a=1 b=x");
}

TEST(FormatHooks, Optionals) {
  EXPECT_EQ(Sprintf("%v %d", std::optional<int>(5), std::optional<int>(6)), "5 6");
  // <nil> is exactly five characters, so %5v adds no padding here.
  EXPECT_EQ(Sprintf("%v|%5v|%d", std::optional<int>(), std::optional<int>(), std::optional<int>()),
            "<nil>|<nil>|%!d(<nil>)");
  EXPECT_EQ(Sprintf("%v", std::vector<std::optional<Duration>>{kSecond, std::nullopt}),
            "[1s <nil>]");
}

TEST(FormatHooks, Pointers) {
  int x = 0;
  char want[32];
  // The address changes from run to run, so the expected text is built here. The %p of snprintf is
  // implementation-defined, hence the explicit 0x and hex digits.
  std::snprintf(want, sizeof want, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&x)));
  EXPECT_EQ(Sprintf("%p", &x), want);
  EXPECT_EQ(Sprintf("%v", &x), want);
  EXPECT_EQ(Sprintf("%p", static_cast<const void*>(&x)), want);
  auto sp = std::make_shared<int>(1);
  EXPECT_EQ(Sprintf("%p", sp), Sprintf("%p", sp.get()));
  // An empty smart pointer is nil under %v, while a bare nullptr has no type to name and makes %p
  // a bad verb.
  EXPECT_EQ(Sprintf("%v %p", std::unique_ptr<int>(), nullptr), "<nil> %!p(<nil>)");
  EXPECT_EQ(Sprintf("%p", 5), "%!p(int=5)");
  EXPECT_EQ(Sprintf("%p", std::vector<int>{1}), "%!p([]int=[1])");
  EXPECT_EQ(Sprintf("%p", demo::AckRange{1, 2}), "%!p(wire.AckRange={1 2})");
}

TEST(FormatHooks, CppOnlyContainersAndStrings) {
  const int a[] = {1, 2};
  EXPECT_EQ(Sprintf("%v", std::span<const int>(a)), "[1 2]");
  const uint8_t b[] = {0xde, 0xad};
  EXPECT_EQ(Sprintf("%x %v", std::span<const uint8_t>(b), std::span<const uint8_t>(b)),
            "dead [222 173]");
  const char raw[3] = {'a', 'b', 'c'};  // no terminating NUL
  // The array's own length has to bound the read; taken as a C string it would run past the third
  // byte.
  EXPECT_EQ(Sprintf("%s", raw), "abc");
  // The explicit length keeps the NUL and the b after it.
  EXPECT_EQ(Sprintf("%q", std::string_view("a\0b", 3)), "\"a\\x00b\"");
  // A char counts as Go's byte, so it prints as a number unless %c asks for the character.
  EXPECT_EQ(Sprintf("%v %c %T", 'a', 'a', 'a'), "97 a uint8");
  EXPECT_EQ(Sprintf("%v", static_cast<long double>(0.5)), "0.5");
  std::string s = "dyn";
  const char* cs = s.c_str();
  EXPECT_EQ(Sprintf("%s %s", s, cs), "dyn dyn");
}

TEST(FormatHooks, HelperFunctions) {
  EXPECT_EQ(DurationString(Duration::Microseconds(1500)), "1.5ms");
  EXPECT_EQ(DurationString(Duration()), "0s");
  EXPECT_EQ(Quote("a\tb\xff"), "\"a\\tb\\xff\"");
  EXPECT_EQ(Quote("é", true), "\"\\u00e9\"");
  EXPECT_TRUE(IsPrintRune(U'é'));
  // 0x85 is a control character, and 0x110000 lies one past the last code point.
  EXPECT_FALSE(IsPrintRune(0x85));
  EXPECT_FALSE(IsPrintRune(0x110000));
}

TEST(FormatHooks, HugePrecisionsStayBounded) {
  // One digit, the point and 1000 decimals make 1002 characters.
  EXPECT_EQ(Sprintf("%.1000f", 1.0).size(), 1002u);
  // The precision exposes the exact binary value behind 0.1. The substring cuts it after 18
  // decimals and does not round.
  EXPECT_EQ(Sprintf("%.800g", 0.1).substr(0, 20), "0.100000000000000005");
  // For integers the precision is a minimum digit count, so 999 zeros precede the 7.
  EXPECT_EQ(Sprintf("%.1000d", 7).size(), 1000u);
  EXPECT_EQ(Sprintf("%1000000d", 1).size(), 1000000u);
}

}  // namespace
}  // namespace base
