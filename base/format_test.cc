// The formatter against Go's fmt: tests/go/format/main.go prints the same table of cases
// formatted by Go, and every text must match byte for byte.
#include "base/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "quic/test_tools/oracle.h"
#include "quic/test_tools/temp_dir.h"

namespace app {

// Formats the same inputs here and in Go programs and compares the results. A fixed table is
// matched by case id. Seeded random formats and float bit patterns are instead written to a
// temporary file, and Go answers with one hex line per input, matched by position. The last test
// walks the code points against ranges that Go prints. The record types exist to give the table
// nested structs, named enums and types with a String method, so their field names and order are
// part of the compared text.
struct Stats {
  int64_t Packets;
  base::Duration LatestRTT;
  std::string Name;
  bool Ok;
};
// The quoted name is what %T and %#v print, and fields print in the order listed here, so both
// have to agree with the Go struct.
BASE_GO_RECORD_NAMED(Stats, "main.Stats", Packets, LatestRTT, Name, Ok)

struct Inner {
  int A;
  std::string B;
};
BASE_GO_RECORD_NAMED(Inner, "main.Inner", A, B)

struct Outer {
  uint32_t ID;
  Inner In;
  std::vector<int> List;
  base::Error Err;
  double Ratio;
  base::Bytes Raw;
};
BASE_GO_RECORD_NAMED(Outer, "main.Outer", ID, In, List, Err, Ratio, Raw)

enum class Color : int { kRed, kGreen };
// Every value other than kRed reads green, even one cast from an unlisted integer.
inline std::string_view ToString(Color c) { return c == Color::kRed ? "red" : "green"; }
inline std::string_view GoTypeName(const Color*) { return "main.Color"; }

struct Addr {
  std::string IP;
  int Port;
  std::string String() const { return base::Sprintf("%s:%d", IP, Port); }
};
BASE_GO_RECORD_NAMED(Addr, "main.Addr", IP, Port)

struct Route {
  Addr From;
  std::vector<Addr> To;
};
// This macro supplies the bare name Route, without the main. prefix, so the type suits only verbs
// that leave the type name out.
BASE_GO_RECORD(Route, From, To)

struct OptRec {
  std::optional<int> P;
};
BASE_GO_RECORD(OptRec, P)

}  // namespace app

namespace base {
namespace {

using app::Addr;
using app::Color;
using app::Inner;
using app::Outer;
using app::Stats;

struct Case {
  // Must be unique and free of spaces: ParseTable ends the id at the first space, and a repeated
  // id would overwrite its earlier entry in the map.
  std::string id;
  std::string text;
};

// A new case needs the same id and arguments in the Go table too, because the test compares the
// number of cases before it looks at any text.
std::vector<Case> CppCases() {
  std::vector<Case> cs;
  // Formats at once, so temporaries are fine as arguments. Taking them by reference lets string
  // literals arrive as arrays, not as decayed pointers.
  auto c = [&cs](std::string id, std::string_view format, const auto&... args) {
    cs.push_back({std::move(id), Sprintf(format, args...)});
  };
  const Duration ms = kMillisecond;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  c("dur_0", "%v", Duration());
  c("dur_1ns", "%v", Duration::Nanoseconds(1));
  c("dur_999ns", "%v", Duration::Nanoseconds(999));
  c("dur_1.5us", "%v", Duration::Nanoseconds(1500));
  c("dur_625us", "%v", Duration::Microseconds(625));
  c("dur_40ms", "%v", ms * 40);
  c("dur_101.25ms", "%v", Duration::Microseconds(101250));
  c("dur_102.5ms", "%v", Duration::Microseconds(102500));
  c("dur_1s", "%v", kSecond);
  // One nanosecond short of a minute: all nine decimals must appear, with no rounding up to 1m0s.
  c("dur_59.999999999s", "%v", Duration::Nanoseconds(59999999999));
  c("dur_1m30s", "%v", kSecond * 90);
  c("dur_2h", "%v", kHour * 2);
  // Reads 1h2m3.004005006s, so zeros inside the fraction have to survive while trailing ones are
  // dropped elsewhere.
  c("dur_mixed", "%v", kHour + kMinute * 2 + kSecond * 3 + Duration::Nanoseconds(4005006));
  c("dur_neg", "%v", ms * -1500);
  c("dur_neg_us", "%v", Duration::Microseconds(-625));
  c("dur_max", "%v", Duration::Max());
  // The smallest int64 has no positive counterpart, so this exercises the negation of the sign.
  c("dur_min", "%v", Duration::Min());
  c("dur_s", "%s", Duration::Microseconds(25300));
  c("dur_d", "%d", ms * 1500);
  // Width counts runes, not bytes: 625µs is five runes in six bytes and gets five spaces.
  c("dur_width", "[%10v|%-10v]", Duration::Microseconds(625), ms * 40);
  c("dur_q", "%q", kSecond * 2);
  // Go sends %x through the String method, so this is the hex of the text 2s, 3273, and not of the
  // nanosecond count.
  c("dur_x", "%x", kSecond * 2);
  c("dur_badf", "%.2f", ms * 1500);
  c("dur_sharpv", "%#v", ms * 1500);

  // The position in the array becomes part of the id, so inserting a value in the middle shifts
  // all later ids against Go's. Several values sit at the switch to exponent form: 123456 stays
  // plain while 1234567 becomes 1.234567e+06, and 0.0001 stays plain while 1e-05 does not.
  const double f64[] = {1e6,
                        1e-05,
                        0.1,
                        15,
                        102.5,
                        1e21,
                        123456789,
                        1e20,
                        0.0001,
                        0.00001234,
                        123456,
                        1234567,
                        0,
                        -0.0,
                        std::numeric_limits<double>::denorm_min(),
                        std::numeric_limits<double>::max(),
                        2.5,
                        1.0 / 3,
                        1e100,
                        1e-100,
                        -2.75,
                        11.68,
                        1.2345675e6,
                        100};
  for (size_t i = 0; i < std::size(f64); ++i) c("f64_" + std::to_string(i), "%v", f64[i]);
  c("f64_nan", "%v", nan);
  c("f64_inf", "%v %v", inf, -inf);
  // A float must be shortened at its own precision: 0.1f reads 0.1, whereas widening it to double
  // first would give 0.10000000149011612.
  const float f32[] = {0.1f,        1e6f,     std::numeric_limits<float>::max(),
                       16777216.0f, 1.0f / 3, 1e-45f,
                       2.5e-5f,     102.5f};
  for (size_t i = 0; i < std::size(f32); ++i) c("f32_" + std::to_string(i), "%v", f32[i]);
  // Rounding follows the exact stored value. 2.675 is stored slightly low and gives 2.67, 0.005
  // slightly high and gives 0.01, and 0.125 is a true tie that goes to the even 0.12.
  c("f_2f", "%.2f %.2f %.2f %.2f %.2f", 3.14159, 2.675, 0.125, 0.005, -1.5);
  c("f_2f_big", "%.2f", 1e21);
  c("f_2f_special", "%.2f %.2f %.2f", nan, inf, -inf);
  c("f_f", "%f %f %F", 1.0, 1e-7, 2.5);
  // Exact ties go to the even digit: 2, 4 and 0.
  c("f_0f", "%.0f %.0f %.0f", 2.5, 3.5, 0.5);
  c("f_04f", "%0.4f", 12.3456789);
  c("f_e", "%e %.3e %E %.0e", 123456.789, 123456.789, 1e-10,
    std::numeric_limits<double>::denorm_min());
  c("f_g", "%g %g %g %G", 1e6, 100000.0, 1e-5, 1e-10);
  c("f_3g", "%.3g %.3g %.3g %.3g %.1g", 1234567.0, 100.0, 0.5, 0.0, 0.15);
  c("f_17g", "%.17g %.30f %.20e", 0.1, 0.1, 0.1);
  c("f_width", "[%8.3f|%-8.3f|%08.3f|%+08.3f]", -3.14159, -3.14159, -3.14159, 3.14159);
  c("f_flags", "[%+.2f|% .2f|%+v|% v]", 3.0, 3.0, 1.5, 1.5);
  // The 0 flag does not put zeros before infinities or NaN; %05v of inf is a space and then +Inf.
  c("f_nan_flags", "[%5v|%05v|%+f|% f|%08f]", nan, inf, nan, nan, -inf);
  c("f32_prec", "%.2f %.10f %e", 0.1f, 0.1f, 1e6f);
  c("f_sharpv", "%#v %#v", 1.0, 1e6);

  // Hex of a negative number is a sign and a magnitude, so the int8 value -128 gives -80 and not
  // its bit pattern 80.
  c("i8", "%d %x %X %v", int8_t{-128}, int8_t{-128}, int8_t{127}, int8_t{5});
  c("u8", "%d %x %X %v", uint8_t{255}, uint8_t{255}, uint8_t{171}, uint8_t{0});
  c("i16", "%d %x", int16_t{-32768}, int16_t{32767});
  c("u16", "%d %x", uint16_t{65535}, uint16_t{4096});
  c("i32", "%d %x", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  c("u32", "%d %x", std::numeric_limits<uint32_t>::max(), uint32_t{0xdeadbeef});
  c("i64", "%d %d %x", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
    int64_t{-255});
  c("u64", "%d %x %X", std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(),
    uint64_t{0xabcdef});
  // Zero padding goes between the sign and the digits, so -42 becomes -0042. A minus flag wins
  // over the zero flag and pads with spaces on the right.
  c("int_width", "[%5d|%-5d|%05d|%05d|%-05d|%5d]", 42, 42, 42, -42, 42, int64_t{-123456});
  // Precision sets a minimum digit count, and a zero with precision 0 prints no digits at all.
  // Once a precision is given the 0 flag no longer fills the width, so %08.3d of 7 is five spaces
  // and 007.
  c("int_flags", "[%+d|% d|%+d|%.3d|%.0d|%8.3d|%-8.3d|%08.3d]", 5, 5, -5, 7, 0, -7, 7, 7);
  c("int_bases", "%b %o %O %#o %#x %#X %#b %x", 5, 8, 8, 8, 255, 255, 5, -255);
  // With # and zero padding, Go's 0x prefix comes on top of the width: %#08x of 255 is 0x000000ff.
  c("int_hexpad", "[%08x|%#08x|%8x|%-8x|% x|%+x]", 255, 255, 255, 255, 255, 255);
  // The last value is beyond the Unicode range and prints as U+FFFD.
  c("int_c", "%c %c %c %c", 'A', 0x4E16, 0x1F600, 0x110000);
  c("int_q", "%q %q %q %q %+q", 'x', '\n', 0x1F600, '\'', 0xe9);
  c("int_U", "%U %#U %U %.6U", 0x1F600, 'x', 0x41, 0x41);
  c("int_sharpv", "%#v %#v %#v %#v", uint8_t{10}, uint64_t{255}, -3, int64_t{7});
  c("int_byte", "%v %d %c %x", uint8_t{'a'}, uint8_t{'a'}, uint8_t{'a'}, uint8_t{'a'});
  c("int_zero_prec_width", "[%5.0d]", 0);

  c("s_plain", "%s|%v|%q", "hello", std::string("hello"), std::string_view("hello"));
  c("s_escapes", "%q", "tab\there \"quote\" back\\slash\a\b\f\v\r\n");
  c("s_unicode", "%q %q %q %q", "é ü 世界", "\U0001F600", "\u00a0", "\u200b");
  c("s_controls", "%q %q", std::string_view("\x00\x7f\x1b", 3), "\u0085\ufeff");
  // Bytes that form no valid sequence are escaped one by one, including both bytes of the
  // truncated \xe2\x82. The last literal is split because a b right after \xaf would be read as
  // another hex digit.
  c("s_invalid", "%q %q %q", "\xff\xfe", "\xe2\x82",
    "a\xc0\xaf"
    "b");
  c("s_plusq", "%+q", "é世😀\x01");
  // %#q uses backquotes only when the raw text allows it: a tab may stay, while a backquote or
  // U+FEFF forces double quotes.
  c("s_sharpq", "%#q %#q %#q %#q", "abc", "a`b", "tab\t", "\ufeff");
  // For %x the precision limits the input bytes, not the hex digits, so %.2x of hello is 6865.
  c("s_hex", "%x|% x|%#x|%# x|%X|%5x|%.2x", "hello", "hi", "hi", "hi", "hi", "", "hello");
  c("s_width", "[%10s|%-10s|%.3s|%.2s|%5.1s|%05s|%10q]", "abc", "abc", "abcdef", "世界世", "xyz",
    "ab", "a");
  c("s_runes_width", "[%8v|%-12v|%6s]", "世界", "625µs", "µ");
  c("s_bad", "%d %s", "hi", 5);
  c("s_sharpv", "%#v", "a\"b");

  c("b_plain", "%t %v %5t|%-6v|", true, false, true, false);
  c("b_bad", "%d", true);
  c("b_zero", "%06v", true);

  const Bytes bs = {1, 0xab, 0xff};
  c("bytes_x", "%x %X % x %#x %# X", bs, bs, bs, bs, bs);
  c("bytes_v", "%v %d %#v", bs, bs, bs);
  c("bytes_s", "%s %q %x", Bytes{'h', 'i', '\n'}, Bytes{'h', 'i', '\n'}, Bytes{});
  c("bytes_empty", "%v|%5x|", Bytes{}, Bytes{});
  c("bytes_array", "%x %v %#v", std::array<uint8_t, 4>{1, 2, 3, 4},
    std::array<uint8_t, 4>{1, 2, 3, 4}, std::array<uint8_t, 2>{9, 10});
  // Width is applied to each element, inside the brackets.
  c("bytes_width", "[%4v|%-4d]", Bytes{1, 2}, Bytes{3});

  c("list_int", "%v %d %x %5d", std::vector<int>{1, 2, 3}, std::vector<int>{1, 2, 3},
    std::vector<int>{10, 11}, std::vector<int>{1, 2});
  c("list_str", "%v %q %s", std::vector<std::string>{"a", "b c"},
    std::vector<std::string>{"a", "b c"}, std::vector<std::string>{"x"});
  c("list_float", "%v %.1f", std::vector<double>{0.1, 1e6, 102.5}, std::vector<double>{1.25, 2});
  c("list_dur", "%v", std::vector<Duration>{ms, kSecond * 2, Duration::Microseconds(625)});
  c("list_empty", "%v %#v", std::vector<int>{}, std::vector<int>{});
  c("list_nested", "%v", std::vector<std::vector<int>>{{1, 2}, {}, {3}});
  c("list_sharpv", "%#v %#v %#v", std::vector<int>{1, 2, 3}, std::vector<std::string>{"a", "b c"},
    std::vector<uint16_t>{1, 255});
  c("list_errors", "%v", std::vector<Error>{Error(), Error::New("x")});
  c("list_array", "%v %#v", std::array<int, 3>{1, 2, 3}, std::array<int64_t, 2>{4, 5});
  // vector<bool> packs its elements and cannot hand out a reference to a real bool, unlike the
  // other vectors here.
  c("list_bool", "%v %t", std::vector<bool>{true, false}, std::vector<bool>{false});

  // Go prints maps in key order. An unordered_map has no such order of its own, so its keys have
  // to be sorted while formatting.
  c("map_str", "%v %#v", std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}},
    std::unordered_map<std::string, int>{{"b", 2}, {"a", 1}});
  c("map_int", "%v %d", std::map<int, std::string>{{10, "ten"}, {2, "two"}, {-1, "neg"}},
    std::unordered_map<int, int>{{3, 4}, {1, 2}});
  c("map_empty", "%v", std::map<std::string, int>{});
  c("map_list", "%v", std::map<std::string, std::vector<int>>{{"x", {1, 2}}, {"a", {}}});

  const Stats st{3, ms * 25, "a b", true};
  c("rec_v", "%v", st);
  c("rec_plusv", "%+v", st);
  c("rec_sharpv", "%#v", st);
  c("rec_d", "%d", st);
  c("rec_x", "%x", st);
  // Width goes to each field, not to the braced text as a whole.
  c("rec_width", "%6v", st);
  const Outer out1{7, {-1, "in"}, {1, 2}, Error(), 0.25, {1, 2}};
  const Outer out2{0xffffffff, {}, {}, Error::New("boom"), 1e6, {}};
  c("rec_nested_v", "%v | %v", out1, out2);
  c("rec_nested_plusv", "%+v | %+v", out1, out2);
  c("rec_nested_sharpv", "%#v", Outer{1, {2, "x"}, {3}, Error(), 0.5, {4}});
  c("rec_nested_x", "%x", out1);
  c("rec_list", "%v %+v", std::vector<Inner>{{1, "a"}, {2, "b"}}, std::vector<Inner>{{1, "a"}});
  c("rec_map", "%v", std::map<std::string, Inner>{{"k", {3, "v"}}});
  // The empty braces zero the plain members; without them their values would be indeterminate.
  c("rec_empty", "%v %+v", Inner{}, Stats{});

  c("str_enum", "%v %s %q %x %d %5v %#v", Color::kGreen, Color::kRed, Color::kGreen, Color::kRed,
    Color::kGreen, Color::kRed, Color::kGreen);
  c("str_enum_list", "%v %d", std::vector<Color>{Color::kRed, Color::kGreen},
    std::vector<Color>{Color::kGreen});
  const Addr a{"1.2.3.4", 80};
  c("str_rec", "%v %+v %s %q", a, a, a, a);
  c("str_rec_sharpv", "%#v", a);
  c("str_rec_d", "%d", a);
  c("str_rec_nested", "%+v", app::Route{a, {a}});

  const Error nil_err;
  const Error boom = Error::New("boom");
  c("err_v", "%v %s %q %x", boom, boom, boom, boom);
  c("err_nil", "%v|%10v|%s|%d", nil_err, nil_err, nil_err, nil_err);
  c("err_d", "%d", boom);
  c("err_sharpv", "%#v", boom);
  c("err_width", "[%8v|%-8v]", boom, boom);

  const int* np = nullptr;
  c("ptr_nil", "%p %v %#v", np, np, np);

  c("arg_missing", "%d %d", 1);
  c("arg_missing_v", "%v");
  c("arg_extra", "%d", 1, 2);
  c("arg_extra2", "x", "a", 3, 1.5);
  c("arg_badverb", "%z %!", 3);
  c("arg_badverb_width", "%5z", 3);
  c("arg_badverb_unicode", "%ä", 1);
  c("arg_noverb", "100%");
  c("arg_noverb_flags", "%-5");
  c("arg_percent", "%% %5% %-5%|", 1);
  // A negative star width means left-justify, so -5 with 42 gives 42 and three spaces.
  c("arg_star", "[%*d|%-*d|%*d|%.*f|%*.*f]", 5, 42, 5, 42, -5, 42, 2, 3.14159, 8, 3, 2.5);
  // A star whose argument is not an integer still uses that argument up, and the verb then formats
  // the next one.
  c("arg_star_bad", "%*d %.*d", "x", 42, "y", 43);
  c("arg_star_missing", "%*d");
  c("arg_bad_types", "%d %t %.2f %s", 1.5, 1, "x", true);
  // Go gives up on a width above a million and drops the rest of the format, giving %!(NOVERB)
  // followed by the unused argument as EXTRA.
  c("arg_huge_width", "%100000000d", 1);
  c("f_hex", "%x %X %b %.2x %x %x %x", 1.5, -0.25, 1.0, 3.14159, 0.0, 0.1f, inf);
  c("arg_T", "%T %T %T %T %T %T %T %T %T %T", 1, "s", 1.5, std::vector<int>{},
    std::map<std::string, int>{}, st, ms, true, Bytes{}, uint8_t{1});
  c("arg_T_more", "%T %T %T %T %8T|", 1.0f, int64_t{1}, uint32_t{1}, std::array<int, 2>{}, 1);
  c("arg_none", "plain text");
  c("arg_empty", "");

  // Outside Errorf, %w is just a bad verb.
  c("w_sprintf", "%w", boom);
  c("w_errorf", "%s", Errorf("ctx %d: %w", 3, boom));
  c("w_errorf_bad", "%s", Errorf("bad %w", 5));
  c("w_errorf_nil", "%s", Errorf("nil %w", Error()));
  c("nil_extra", "%T|%v", Error(), 1, Error(), nullptr);
  c("s_plus", "%+s|%+v|%-8v|%+x", "nic0", "nic0", "ab", "ab");
  // Where char is signed '\xe9' is negative, so the byte value 233 is reached only by converting
  // through an unsigned type.
  c("byte_high", "%d %c %x %v", '\xe9', '\xe9', '\xe9', std::vector<char>{'\xe9', 'a'});
  // Indexes count from one, and a plain verb continues after the last index used: in the final
  // group %d takes 2, %[1]d takes 1 and the next %d takes 2 again.
  c("idx", "%[2]d %[1]d|%[1]*[2]d|%[3]*.[2]*[1]f|%d %[1]d %d", 1, 2, 3);
  c("idx_bad", "%[0]d %[4]d %[x]d %[1]2d %[1].2d %[ %[1", 1, 2, 3);
  // Using an explicit index turns off the complaint about unused arguments.
  c("idx_extra_ok", "%[2]d", 1, 2, 3);
  c("idx_bad_tail", "%[2]", 1);
  c("prec_tail", "%5.|%.", 1);
  c("f_sharp", "%#g %#.3g %#.0f %#.0e %#v %#x %#.2x %#g %#g %#g %#8.2g|%#G", 1.0, 1.0, 2.0, 3.0,
    1.5, 1.0, 1.0, 0.0, 123456789.0, 1e-7, 5.0, 1e-10);
  c("opt_nil", "%v %+v", app::OptRec{}, app::OptRec{});
  return cs;
}

// Finds an executable on PATH.
// Runs a Go program of tests/go/format with `go run`; false with a message when it fails.
bool RunGo(const std::string& program, std::string* out, std::string* err,
           const std::string& arg = {}) {
  std::vector<std::string> args;
  // An empty arg means no argument at all, not an empty one.
  if (!arg.empty()) args.push_back(arg);
  quic::test_tools::ProcessResult r =
      quic::test_tools::RunGo("tests/go/format/" + program, args);
  *out = r.out;
  // The message joins both streams, since go run reports build errors on stderr. Output already
  // stored in out stays there on failure.
  if (!r.ok()) {
    *err = "go run " + program + " failed: " + r.out + r.err;
    return false;
  }
  return true;
}

// Lines "<id> <hex>" into id -> text.
bool ParseTable(const std::string& text, std::map<std::string, std::string>* out,
                std::string* err) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    size_t sp = line.find(' ');
    std::string id(line.substr(0, sp));
    // A line with no space yields an empty text under the whole line as id, so a blank line adds
    // an entry with an empty id and upsets the count.
    std::string hex(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    Bytes decoded;
    if (!HexDecode(hex, decoded)) {
      *err = "bad line from go: " + std::string(line);
      return false;
    }
    (*out)[id] = std::string(decoded.begin(), decoded.end());
  }
  return true;
}

TEST(FormatGoOracle, SameTextAsGo) {
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  std::string text, err;
  ASSERT_TRUE(RunGo("main.go", &text, &err)) << err;
  std::map<std::string, std::string> want;
  ASSERT_TRUE(ParseTable(text, &want, &err)) << err;
  std::vector<Case> got = CppCases();
  // With equal sizes and unique ids, finding every C++ id in Go's table also shows that no Go case
  // is left over.
  ASSERT_EQ(got.size(), want.size()) << "the Go and C++ tables list different cases";
  for (const Case& c : got) {
    auto it = want.find(c.id);
    if (it == want.end()) {
      ADD_FAILURE() << "case " << c.id << " is missing from the Go table";
      continue;
    }
    EXPECT_EQ(c.text, it->second) << "case " << c.id;
  }
}

// Generated formats: random runs of text, flags, widths, precisions, indexes and verbs,
// formatted with the same arguments here and by Go.
TEST(FormatGoOracle, GeneratedFormatsAsGo) {
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  // Repeats raise the odds of a piece, above all of the percent sign. Fourteen arguments are
  // passed below, so [14] names the last one.
  static const char* const kPieces[] = {
      "%",  "%", "%", "%", "%",   "+",   "-",   "#",    " ",   "0", "1", "2",  "7",
      "12", ".", ".", "*", "[1]", "[3]", "[9]", "[14]", "[2]", "[", "]", "%%", "v",
      "v",  "d", "s", "x", "X",   "q",   "t",   "f",    "e",   "E", "g", "G",  "c",
      "U",  "b", "o", "O", "T",   "w",   "z",   "a",    "|",   "µ", "é"};
  // The seed is fixed and the standard defines this engine's output, so every run tests the same
  // formats. Taking remainders avoids the library distributions, whose results may differ between
  // platforms.
  std::mt19937 rng(20261215);
  std::vector<std::string> formats;
  for (int i = 0; i < 3000; ++i) {
    std::string fm;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) fm += kPieces[rng() % std::size(kPieces)];
    formats.push_back(std::move(fm));
  }
  quic::test_tools::TempDir tmp("corvane-formats");
  std::string path = tmp.File("in.txt");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& fm : formats) {
      // Hex keeps one format per line whatever bytes it holds.
      std::string hex = HexEncode(ByteSpan(reinterpret_cast<const uint8_t*>(fm.data()), fm.size()));
      std::fprintf(f, "%s\n", hex.c_str());
    }
    // Closing flushes the buffered lines before the Go program opens the file.
    std::fclose(f);
  }
  std::string text, err;
  bool ran = RunGo("formats/main.go", &text, &err, path);
  ASSERT_TRUE(ran) << err;
  // These values and the argument order below must equal those in the Go program, or nearly every
  // format would differ.
  const Stats st{-3, Duration::Microseconds(1500), "n\t1", true};
  size_t pos = 0;
  int failures = 0;
  for (const std::string& fm : formats) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "Go printed fewer lines than formats";
    Bytes want;
    ASSERT_TRUE(HexDecode(std::string_view(text).substr(pos, nl - pos), want));
    pos = nl + 1;
    std::string got =
        Sprintf(fm, 42, "héllo", 2.5, std::vector<int>{1, -2}, st, Duration::Microseconds(625),
                Error::New("e"), true, uint8_t{200}, 0.1f, Bytes{0xab, 1}, -7, 1e-7,
                std::map<std::string, int>{{"b", 1}, {"a", 2}});
    // Every mismatch is counted but only the first ten are printed; the final check on the count
    // fails the test for the rest.
    if (got != std::string(want.begin(), want.end()) && ++failures <= 10) {
      ADD_FAILURE() << "format " << Quote(fm) << ": got " << Quote(got) << " want "
                    << Quote(std::string(want.begin(), want.end()));
    }
  }
  EXPECT_EQ(failures, 0);
}

// Random bit patterns (and round numbers) as float64 and float32 through the float verbs.
TEST(FormatGoOracle, GeneratedFloatsAsGo) {
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  std::mt19937_64 rng(4242);
  std::vector<uint64_t> values;
  for (int i = 0; i < 4000; ++i) {
    uint64_t bits = rng();
    if (i % 4 == 1) {
      // Short decimals and integers, where ties and exponent switches happen.
      double d = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
                 std::pow(10.0, static_cast<int>(rng() % 12));
      float f = static_cast<float>(d);
      uint32_t fb;
      std::memcpy(&bits, &d, sizeof d);
      std::memcpy(&fb, &f, sizeof f);
      // One word carries two inputs: its upper half comes from d and its lower half is the float's
      // own pattern, which the comparison loop reads back as s.
      bits = (bits & ~uint64_t{0xFFFFFFFF}) | fb;
    }
    values.push_back(bits);
  }
  quic::test_tools::TempDir tmp("corvane-floats");
  std::string path = tmp.File("in.txt");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (uint64_t v : values) std::fprintf(f, "%016llx\n", static_cast<unsigned long long>(v));
    std::fclose(f);
  }
  std::string text, err;
  bool ran = RunGo("floats/main.go", &text, &err, path);
  ASSERT_TRUE(ran) << err;
  // Thirteen verbs, matched by thirteen copies of the value in each call below; adding a verb
  // means adding an argument to both calls and changing the Go program.
  const char* kFormat = "%v %e %.3g %.17g %.2f %x %G %.0f %10.4f %+.1e %g %.30g %b";
  size_t pos = 0;
  int failures = 0;
  for (uint64_t bits : values) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "Go printed fewer lines than values";
    Bytes want;
    ASSERT_TRUE(HexDecode(std::string_view(text).substr(pos, nl - pos), want));
    pos = nl + 1;
    double d;
    float s;
    auto low = static_cast<uint32_t>(bits);
    // memcpy reinterprets the bits without breaking aliasing rules, and any pattern is allowed,
    // including NaN and subnormal numbers.
    std::memcpy(&d, &bits, sizeof d);
    std::memcpy(&s, &low, sizeof s);
    std::string got = Sprintf(kFormat, d, d, d, d, d, d, d, d, d, d, d, d, d) + " | " +
                      Sprintf(kFormat, s, s, s, s, s, s, s, s, s, s, s, s, s);
    if (got != std::string(want.begin(), want.end()) && ++failures <= 10) {
      ADD_FAILURE() << "bits " << std::hex << bits << ": got " << got << "\nwant "
                    << std::string(want.begin(), want.end());
    }
  }
  EXPECT_EQ(failures, 0);
}

// The printable-rune table is generated from Go; regenerating it must give the same ranges, and
// the lookup must agree with them on every code point.
TEST(FormatGoOracle, PrintableRunesAsGo) {
  REQUIRE_ORACLE(quic::test_tools::OracleKind::kGo);
  std::string text, err;
  ASSERT_TRUE(RunGo("printtable/main.go", &text, &err)) << err;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  // Skips the brace, and strtoul in base 16 accepts the 0x prefix: from {0xa1, 0x377} it reads
  // 0xa1 as lo and, two characters past the comma, 0x377 as hi.
  for (size_t pos = text.find("{0x"); pos != std::string::npos; pos = text.find("{0x", pos + 1)) {
    unsigned long lo = std::strtoul(text.c_str() + pos + 1, nullptr, 16);
    size_t comma = text.find(", 0x", pos);
    ASSERT_NE(comma, std::string::npos);
    unsigned long hi = std::strtoul(text.c_str() + comma + 2, nullptr, 16);
    ranges.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
  }
  // Guards against output whose layout the scan does not recognise, which would leave few or no
  // ranges.
  ASSERT_GT(ranges.size(), 100u);
  size_t k = 0;
  int mismatches = 0;
  // Both r and k only move forward, so one pass covers all code points; this needs the ranges
  // sorted and disjoint.
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    while (k < ranges.size() && ranges[k].second < r) ++k;
    bool want = r < 0x80 ? (r >= 0x20 && r < 0x7F) : (k < ranges.size() && ranges[k].first <= r);
    if (IsPrintRune(r) != want && ++mismatches <= 5) {
      ADD_FAILURE() << "IsPrintRune(U+" << std::hex << static_cast<uint32_t>(r) << ") != " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace base
