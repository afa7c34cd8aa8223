// Prints a table of values formatted by Go's fmt, one case a line: "<id> <hex of the text>".
// base/format_test.cc formats the same cases with base::Sprintf and requires equal text.
package main

import (
	"encoding/hex"
	"errors"
	"fmt"
	"math"
	"os"
	"time"
)

type Stats struct {
	Packets   int64
	LatestRTT time.Duration
	Name      string
	Ok        bool
}

type Inner struct {
	A int
	B string
}

type Outer struct {
	ID    uint32
	In    Inner
	List  []int
	Err   error
	Ratio float64
	Raw   []byte
}

type Color int

const (
	Red Color = iota
	Green
)

func (c Color) String() string {
	if c == Red {
		return "red"
	}
	return "green"
}

type Addr struct {
	IP   string
	Port int
}

func (a Addr) String() string { return fmt.Sprintf("%s:%d", a.IP, a.Port) }

var out = os.Stdout

func c(id, format string, args ...interface{}) {
	fmt.Fprintf(out, "%s %s\n", id, hex.EncodeToString([]byte(fmt.Sprintf(format, args...))))
}

func main() {
	ms := time.Millisecond
	// Durations.
	c("dur_0", "%v", time.Duration(0))
	c("dur_1ns", "%v", time.Duration(1))
	c("dur_999ns", "%v", time.Duration(999))
	c("dur_1.5us", "%v", 1500*time.Nanosecond)
	c("dur_625us", "%v", 625*time.Microsecond)
	c("dur_40ms", "%v", 40*ms)
	c("dur_101.25ms", "%v", 101250*time.Microsecond)
	c("dur_102.5ms", "%v", 102500*time.Microsecond)
	c("dur_1s", "%v", time.Second)
	c("dur_59.999999999s", "%v", 59999999999*time.Nanosecond)
	c("dur_1m30s", "%v", 90*time.Second)
	c("dur_2h", "%v", 2*time.Hour)
	c("dur_mixed", "%v", time.Hour+2*time.Minute+3*time.Second+4005006*time.Nanosecond)
	c("dur_neg", "%v", -1500*ms)
	c("dur_neg_us", "%v", -625*time.Microsecond)
	c("dur_max", "%v", time.Duration(math.MaxInt64))
	c("dur_min", "%v", time.Duration(math.MinInt64))
	c("dur_s", "%s", 25300*time.Microsecond)
	c("dur_d", "%d", 1500*ms)
	c("dur_width", "[%10v|%-10v]", 625*time.Microsecond, 40*ms)
	c("dur_q", "%q", 2*time.Second)
	c("dur_x", "%x", 2*time.Second)
	c("dur_badf", "%.2f", 1500*ms)
	c("dur_sharpv", "%#v", 1500*ms)

	// Floats, shortest.
	for i, f := range []float64{1e6, 1e-05, 0.1, 15, 102.5, 1e21, 123456789, 1e20, 0.0001, 0.00001234,
		123456, 1234567, 0, math.Copysign(0, -1), 5e-324, math.MaxFloat64, 2.5, 1.0 / 3, 1e100, 1e-100,
		-2.75, 11.68, 1.2345675e6, 100} {
		c(fmt.Sprintf("f64_%d", i), "%v", f)
	}
	c("f64_nan", "%v", math.NaN())
	c("f64_inf", "%v %v", math.Inf(1), math.Inf(-1))
	for i, f := range []float32{0.1, 1e6, math.MaxFloat32, 16777216, 1.0 / 3, 1e-45, 2.5e-5, 102.5} {
		c(fmt.Sprintf("f32_%d", i), "%v", f)
	}
	// Floats with verbs and precision.
	c("f_2f", "%.2f %.2f %.2f %.2f %.2f", 3.14159, 2.675, 0.125, 0.005, -1.5)
	c("f_2f_big", "%.2f", 1e21)
	c("f_2f_special", "%.2f %.2f %.2f", math.NaN(), math.Inf(1), math.Inf(-1))
	c("f_f", "%f %f %F", 1.0, 1e-7, 2.5)
	c("f_0f", "%.0f %.0f %.0f", 2.5, 3.5, 0.5)
	c("f_04f", "%0.4f", 12.3456789)
	c("f_e", "%e %.3e %E %.0e", 123456.789, 123456.789, 1e-10, 5e-324)
	c("f_g", "%g %g %g %G", 1e6, 100000.0, 1e-5, 1e-10)
	c("f_3g", "%.3g %.3g %.3g %.3g %.1g", 1234567.0, 100.0, 0.5, 0.0, 0.15)
	c("f_17g", "%.17g %.30f %.20e", 0.1, 0.1, 0.1)
	c("f_width", "[%8.3f|%-8.3f|%08.3f|%+08.3f]", -3.14159, -3.14159, -3.14159, 3.14159)
	c("f_flags", "[%+.2f|% .2f|%+v|% v]", 3.0, 3.0, 1.5, 1.5)
	c("f_nan_flags", "[%5v|%05v|%+f|% f|%08f]", math.NaN(), math.Inf(1), math.NaN(), math.NaN(), math.Inf(-1))
	c("f32_prec", "%.2f %.10f %e", float32(0.1), float32(0.1), float32(1e6))
	c("f_sharpv", "%#v %#v", 1.0, 1e6)

	// Integers of every width.
	c("i8", "%d %x %X %v", int8(-128), int8(-128), int8(127), int8(5))
	c("u8", "%d %x %X %v", uint8(255), uint8(255), uint8(171), uint8(0))
	c("i16", "%d %x", int16(-32768), int16(32767))
	c("u16", "%d %x", uint16(65535), uint16(4096))
	c("i32", "%d %x", int32(math.MinInt32), int32(math.MaxInt32))
	c("u32", "%d %x", uint32(math.MaxUint32), uint32(0xdeadbeef))
	c("i64", "%d %d %x", int64(math.MinInt64), int64(math.MaxInt64), int64(-255))
	c("u64", "%d %x %X", uint64(math.MaxUint64), uint64(math.MaxUint64), uint64(0xabcdef))
	c("int_width", "[%5d|%-5d|%05d|%05d|%-05d|%5d]", 42, 42, 42, -42, 42, int64(-123456))
	c("int_flags", "[%+d|% d|%+d|%.3d|%.0d|%8.3d|%-8.3d|%08.3d]", 5, 5, -5, 7, 0, -7, 7, 7)
	c("int_bases", "%b %o %O %#o %#x %#X %#b %x", 5, 8, 8, 8, 255, 255, 5, -255)
	c("int_hexpad", "[%08x|%#08x|%8x|%-8x|% x|%+x]", 255, 255, 255, 255, 255, 255)
	c("int_c", "%c %c %c %c", 'A', 0x4E16, 0x1F600, 0x110000)
	c("int_q", "%q %q %q %q %+q", 'x', '\n', 0x1F600, '\'', 0xe9)
	c("int_U", "%U %#U %U %.6U", 0x1F600, 'x', 0x41, 0x41)
	c("int_sharpv", "%#v %#v %#v %#v", uint8(10), uint64(255), -3, int64(7))
	c("int_byte", "%v %d %c %x", byte('a'), byte('a'), byte('a'), byte('a'))
	c("int_zero_prec_width", "[%5.0d]", 0)

	// Strings.
	c("s_plain", "%s|%v|%q", "hello", "hello", "hello")
	c("s_escapes", "%q", "tab\there \"quote\" back\\slash\a\b\f\v\r\n")
	c("s_unicode", "%q %q %q %q", "é ü 世界", "\U0001F600", "\u00a0", "\u200b")
	c("s_controls", "%q %q", "\x00\x7f\x1b", "\u0085\ufeff")
	c("s_invalid", "%q %q %q", "\xff\xfe", "\xe2\x82", "a\xc0\xafb")
	c("s_plusq", "%+q", "é世😀\x01")
	c("s_sharpq", "%#q %#q %#q %#q", "abc", "a`b", "tab\t", "\ufeff")
	c("s_hex", "%x|% x|%#x|%# x|%X|%5x|%.2x", "hello", "hi", "hi", "hi", "hi", "", "hello")
	c("s_width", "[%10s|%-10s|%.3s|%.2s|%5.1s|%05s|%10q]", "abc", "abc", "abcdef", "世界世", "xyz", "ab", "a")
	c("s_runes_width", "[%8v|%-12v|%6s]", "世界", "625µs", "µ")
	c("s_bad", "%d %s", "hi", 5)
	c("s_sharpv", "%#v", "a\"b")

	// Booleans.
	c("b_plain", "%t %v %5t|%-6v|", true, false, true, false)
	c("b_bad", "%d", true)
	c("b_zero", "%06v", true)

	// Byte slices and arrays.
	bs := []byte{1, 0xab, 0xff}
	c("bytes_x", "%x %X % x %#x %# X", bs, bs, bs, bs, bs)
	c("bytes_v", "%v %d %#v", bs, bs, bs)
	c("bytes_s", "%s %q %x", []byte("hi\n"), []byte("hi\n"), []byte{})
	c("bytes_empty", "%v|%5x|", []byte{}, []byte{})
	c("bytes_array", "%x %v %#v", [4]byte{1, 2, 3, 4}, [4]byte{1, 2, 3, 4}, [2]byte{9, 10})
	c("bytes_width", "[%4v|%-4d]", []byte{1, 2}, []byte{3})

	// Lists.
	c("list_int", "%v %d %x %5d", []int{1, 2, 3}, []int{1, 2, 3}, []int{10, 11}, []int{1, 2})
	c("list_str", "%v %q %s", []string{"a", "b c"}, []string{"a", "b c"}, []string{"x"})
	c("list_float", "%v %.1f", []float64{0.1, 1e6, 102.5}, []float64{1.25, 2})
	c("list_dur", "%v", []time.Duration{ms, 2 * time.Second, 625 * time.Microsecond})
	c("list_empty", "%v %#v", []int{}, []int{})
	c("list_nested", "%v", [][]int{{1, 2}, {}, {3}})
	c("list_sharpv", "%#v %#v %#v", []int{1, 2, 3}, []string{"a", "b c"}, []uint16{1, 255})
	c("list_errors", "%v", []error{nil, errors.New("x")})
	c("list_array", "%v %#v", [3]int{1, 2, 3}, [2]int64{4, 5})
	c("list_bool", "%v %t", []bool{true, false}, []bool{false})

	// Maps.
	c("map_str", "%v %#v", map[string]int{"b": 2, "a": 1, "c": 3}, map[string]int{"b": 2, "a": 1})
	c("map_int", "%v %d", map[int]string{10: "ten", 2: "two", -1: "neg"}, map[int]int{3: 4, 1: 2})
	c("map_empty", "%v", map[string]int{})
	c("map_list", "%v", map[string][]int{"x": {1, 2}, "a": {}})

	// Records.
	st := Stats{Packets: 3, LatestRTT: 25 * ms, Name: "a b", Ok: true}
	c("rec_v", "%v", st)
	c("rec_plusv", "%+v", st)
	c("rec_sharpv", "%#v", st)
	c("rec_d", "%d", st)
	c("rec_x", "%x", st)
	c("rec_width", "%6v", st)
	out1 := Outer{ID: 7, In: Inner{A: -1, B: "in"}, List: []int{1, 2}, Ratio: 0.25, Raw: []byte{1, 2}}
	out2 := Outer{ID: 0xffffffff, Err: errors.New("boom"), Ratio: 1e6}
	c("rec_nested_v", "%v | %v", out1, out2)
	c("rec_nested_plusv", "%+v | %+v", out1, out2)
	c("rec_nested_sharpv", "%#v", Outer{ID: 1, In: Inner{A: 2, B: "x"}, List: []int{3}, Ratio: 0.5, Raw: []byte{4}})
	c("rec_nested_x", "%x", out1)
	c("rec_list", "%v %+v", []Inner{{1, "a"}, {2, "b"}}, []Inner{{1, "a"}})
	c("rec_map", "%v", map[string]Inner{"k": {3, "v"}})
	c("rec_empty", "%v %+v", Inner{}, Stats{})

	// Stringers.
	c("str_enum", "%v %s %q %x %d %5v %#v", Green, Red, Green, Red, Green, Red, Green)
	c("str_enum_list", "%v %d", []Color{Red, Green}, []Color{Green})
	a := Addr{IP: "1.2.3.4", Port: 80}
	c("str_rec", "%v %+v %s %q", a, a, a, a)
	c("str_rec_sharpv", "%#v", a)
	c("str_rec_d", "%d", a)
	c("str_rec_nested", "%+v", struct {
		From Addr
		To   []Addr
	}{a, []Addr{a}})

	// Errors.
	var nilErr error
	boom := errors.New("boom")
	c("err_v", "%v %s %q %x", boom, boom, boom, boom)
	c("err_nil", "%v|%10v|%s|%d", nilErr, nilErr, nilErr, nilErr)
	c("err_d", "%d", boom)
	c("err_sharpv", "%#v", boom)
	c("err_width", "[%8v|%-8v]", boom, boom)

	// Pointers (only nil ones print the same everywhere).
	var np *int
	c("ptr_nil", "%p %v %#v", np, np, np)

	// Argument mistakes.
	c("arg_missing", "%d %d", 1)
	c("arg_missing_v", "%v")
	c("arg_extra", "%d", 1, 2)
	c("arg_extra2", "x", "a", 3, 1.5)
	c("arg_badverb", "%z %!", 3)
	c("arg_badverb_width", "%5z", 3)
	c("arg_badverb_unicode", "%ä", 1)
	c("arg_noverb", "100%")
	c("arg_noverb_flags", "%-5")
	c("arg_percent", "%% %5% %-5%|", 1)
	c("arg_star", "[%*d|%-*d|%*d|%.*f|%*.*f]", 5, 42, 5, 42, -5, 42, 2, 3.14159, 8, 3, 2.5)
	c("arg_star_bad", "%*d %.*d", "x", 42, "y", 43)
	c("arg_star_missing", "%*d")
	c("arg_bad_types", "%d %t %.2f %s", 1.5, 1, "x", true)
	c("arg_huge_width", "%100000000d", 1)
	c("f_hex", "%x %X %b %.2x %x %x %x", 1.5, -0.25, 1.0, 3.14159, 0.0, float32(0.1), math.Inf(1))
	c("arg_T", "%T %T %T %T %T %T %T %T %T %T", 1, "s", 1.5, []int{}, map[string]int{}, st, ms, true, []byte{}, uint8(1))
	c("arg_T_more", "%T %T %T %T %8T|", float32(1), int64(1), uint32(1), [2]int{}, 1)
	c("arg_none", "plain text")
	c("arg_empty", "")

	// %w belongs to Errorf, which keeps the error as the cause.
	c("w_sprintf", "%w", boom)
	c("w_errorf", "%s", fmt.Errorf("ctx %d: %w", 3, boom).Error())
	c("w_errorf_bad", "%s", fmt.Errorf("bad %w", 5).Error())
	c("w_errorf_nil", "%s", fmt.Errorf("nil %w", error(nil)).Error())
	// An absent optional prints as a nil pointer does.
	c("nil_extra", "%T|%v", error(nil), 1, error(nil), nil)
	c("s_plus", "%+s|%+v|%-8v|%+x", "nic0", "nic0", "ab", "ab")
	c("byte_high", "%d %c %x %v", byte(0xe9), byte(0xe9), byte(0xe9), []byte("\xe9a"))
	c("idx", "%[2]d %[1]d|%[1]*[2]d|%[3]*.[2]*[1]f|%d %[1]d %d", 1, 2, 3)
	c("idx_bad", "%[0]d %[4]d %[x]d %[1]2d %[1].2d %[ %[1", 1, 2, 3)
	c("idx_extra_ok", "%[2]d", 1, 2, 3)
	c("idx_bad_tail", "%[2]", 1)
	c("prec_tail", "%5.|%.", 1)
	c("f_sharp", "%#g %#.3g %#.0f %#.0e %#v %#x %#.2x %#g %#g %#g %#8.2g|%#G", 1.0, 1.0, 2.0, 3.0, 1.5, 1.0, 1.0, 0.0, 123456789.0, 1e-7, 5.0, 1e-10)
	c("opt_nil", "%v %+v", struct{ P *int }{}, struct{ P *int }{})
}
