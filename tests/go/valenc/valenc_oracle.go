// Reference encoder and decoder for the value-encoding interop tests, built on the Go
// standard library's encoding package.
//
//	go run valenc_oracle.go encode TYPE SEED N   stream hex on the first line, then one JSON value per line
//	go run valenc_oracle.go decode TYPE          stream hex on stdin, one JSON value per line out
//	go run valenc_oracle.go bodies               stream hex of values of many kinds, each followed
//	                                             by PathInfoFrame{PathID: its number from 1, NIC: its kind}
//
// TYPE is TestRecord or PathInfoFrame. The JSON form matches the C++ side's: records as
// objects by field name, byte strings as hex, times as {"unix","nanos","zone","offset"}.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"math"
	"math/rand"
	"os"
	"reflect"
	"strconv"
	"strings"
	"time"
)

type Inner struct {
	A int64
	B string
}

type Empty struct{}

type TestRecord struct {
	Bool      bool
	Int8      int8
	Int16     int16
	Int32     int32
	Int64     int64
	Uint8     uint8
	Uint16    uint16
	Uint32    uint32
	Uint64    uint64
	Float32   float32
	Float64   float64
	Text      string
	Bytes     []byte
	Texts     []string
	BytesList [][]byte
	Ints      []int32
	Matrix    [][]int64
	Inners    []Inner
	Nested    Inner
	Empty     Empty
	When      time.Time
	Times     []time.Time
	Wait      time.Duration
}

type PathInfoFrame struct {
	PathID    uint8
	Priority  uint8
	LocalAddr string
	NIC       string
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

// zero one time in three, so omitted fields are exercised too
func some(r *rand.Rand) bool { return r.Intn(3) != 0 }

func genInt(r *rand.Rand, bits uint) int64 {
	if !some(r) {
		return 0
	}
	switch r.Intn(4) {
	case 0:
		return int64(r.Intn(256)) - 128
	case 1:
		if r.Intn(2) == 0 {
			return -1 << (bits - 1)
		}
		return 1<<(bits-1) - 1
	default:
		return int64(r.Uint64()) >> (64 - bits)
	}
}

func genUint(r *rand.Rand, bits uint) uint64 {
	if !some(r) {
		return 0
	}
	switch r.Intn(4) {
	case 0:
		return uint64(r.Intn(300)) & (1<<bits - 1)
	case 1:
		return 1<<bits - 1
	default:
		return r.Uint64() >> (64 - bits)
	}
}

func genFloat64(r *rand.Rand) float64 {
	if !some(r) {
		return 0
	}
	for {
		var f float64
		switch r.Intn(3) {
		case 0:
			f = float64(r.Intn(2000)-1000) / 8
		case 1:
			f = r.NormFloat64() * 1e6
		default:
			f = math.Float64frombits(r.Uint64())
		}
		if !math.IsNaN(f) && !math.IsInf(f, 0) {
			return f
		}
	}
}

func genFloat32(r *rand.Rand) float32 {
	if !some(r) {
		return 0
	}
	for {
		f := math.Float32frombits(r.Uint32())
		if r.Intn(2) == 0 {
			f = float32(r.Intn(2000)-1000) / 4
		}
		if !math.IsNaN(float64(f)) && !math.IsInf(float64(f), 0) {
			return f
		}
	}
}

func genText(r *rand.Rand) string {
	if !some(r) {
		return ""
	}
	alphabet := []rune("abcXYZ 019:._-é€😀\t\"\\")
	n := r.Intn(20)
	var b strings.Builder
	for i := 0; i < n; i++ {
		b.WriteRune(alphabet[r.Intn(len(alphabet))])
	}
	return b.String()
}

func genBytes(r *rand.Rand) []byte {
	if !some(r) {
		return nil
	}
	b := make([]byte, 1+r.Intn(20))
	r.Read(b)
	return b
}

func genTime(r *rand.Rand) time.Time {
	if !some(r) {
		return time.Time{}
	}
	t := time.Unix(r.Int63n(2e11)-1e11, r.Int63n(1e9))
	switch r.Intn(3) {
	case 0:
		return t.UTC()
	case 1:
		return t.Local()
	default:
		for {
			off := r.Intn(2*18*3600) - 18*3600
			// Negative offsets with seconds are left out: this toolchain reads the seconds
			// byte back unsigned, so it does not round-trip its own form.
			if r.Intn(2) == 0 || off < 0 {
				off -= off % 60
			}
			if off/60 != -1 {
				return t.In(time.FixedZone("", off))
			}
		}
	}
}

func genInner(r *rand.Rand) Inner { return Inner{genInt(r, 64), genText(r)} }

func genTestRecord(r *rand.Rand) TestRecord {
	v := TestRecord{
		Bool: r.Intn(2) == 0, Int8: int8(genInt(r, 8)), Int16: int16(genInt(r, 16)),
		Int32: int32(genInt(r, 32)), Int64: genInt(r, 64), Uint8: uint8(genUint(r, 8)),
		Uint16: uint16(genUint(r, 16)), Uint32: uint32(genUint(r, 32)), Uint64: genUint(r, 64),
		Float32: genFloat32(r), Float64: genFloat64(r), Text: genText(r), Bytes: genBytes(r),
		Nested: genInner(r), When: genTime(r), Wait: time.Duration(genInt(r, 64)),
	}
	for i, n := 0, r.Intn(4); i < n; i++ {
		v.Texts = append(v.Texts, genText(r))
		v.BytesList = append(v.BytesList, genBytes(r))
		v.Ints = append(v.Ints, int32(genInt(r, 32)))
		v.Inners = append(v.Inners, genInner(r))
		v.Times = append(v.Times, genTime(r))
		var row []int64
		for j, m := 0, r.Intn(3); j < m; j++ {
			row = append(row, genInt(r, 64))
		}
		v.Matrix = append(v.Matrix, row)
	}
	return v
}

func genPathInfo(r *rand.Rand) PathInfoFrame {
	v := PathInfoFrame{PathID: uint8(genUint(r, 8)), Priority: uint8(genUint(r, 8))}
	if some(r) {
		v.LocalAddr = fmt.Sprintf("%d.%d.%d.%d:%d", r.Intn(256), r.Intn(256), r.Intn(256), r.Intn(256), r.Intn(65536))
	}
	if some(r) {
		v.NIC = "eth" + strconv.Itoa(r.Intn(10))
	}
	return v
}

var timeType = reflect.TypeOf(time.Time{})

func toJSON(v reflect.Value) interface{} {
	if v.Type() == timeType {
		t := v.Interface().(time.Time)
		zone := "fixed"
		if t.Location() == time.UTC {
			zone = "utc"
		} else if t.Location() == time.Local {
			zone = "local"
		}
		_, off := t.Zone()
		return map[string]interface{}{"unix": t.Unix(), "nanos": t.Nanosecond(), "zone": zone, "offset": off}
	}
	switch v.Kind() {
	case reflect.Struct:
		m := map[string]interface{}{}
		for i := 0; i < v.NumField(); i++ {
			m[v.Type().Field(i).Name] = toJSON(v.Field(i))
		}
		return m
	case reflect.Slice:
		if v.Type().Elem().Kind() == reflect.Uint8 {
			return hex.EncodeToString(v.Bytes())
		}
		out := []interface{}{}
		for i := 0; i < v.Len(); i++ {
			out = append(out, toJSON(v.Index(i)))
		}
		return out
	case reflect.Float32:
		return float64(v.Float())
	default:
		return v.Interface()
	}
}

func printJSON(v interface{}) {
	b, err := json.Marshal(toJSON(reflect.ValueOf(v)))
	if err != nil {
		fail("json: %v", err)
	}
	fmt.Println(string(b))
}

// Holds interface values, so their own encoding (name, id, delimited value) is exercised.
type Boxed struct {
	Any   interface{}
	Other interface{}
	Tail  string
}

// Met only inside interface values, so their definitions travel inside the value.
type Fresh struct{ X int }
type Deep struct{ Y string }

type Shape struct {
	Grid  [3]int16
	Index map[string][]uint32
	Cplx  complex128
	When  time.Time
	Inner *Inner
}

// Values of every kind the encoding has, as the body of an answer might be.
func bodies() {
	gob.Register(Inner{})
	gob.Register([]string{})
	gob.Register(Fresh{})
	gob.Register(Deep{})
	gob.Register(Boxed{})
	kinds := []struct {
		name string
		v    interface{}
	}{
		{"empty", struct{}{}},
		{"bool", true},
		{"int", -12345},
		{"uint", uint64(1) << 63},
		{"float", 2.5},
		{"complex", complex(1.5, -2)},
		{"bytes", []byte{0, 1, 2, 255}},
		{"string", "rpc: can't find method Control.X"},
		{"strings", []string{"a", "", "bc"}},
		{"array", [4]int32{1, -1, 0, 7}},
		{"map", map[string]int{"one": 1, "two": 2}},
		{"maplist", map[int32][]Inner{3: {{A: 1, B: "x"}}, -4: nil}},
		{"record", Inner{A: -9, B: "inner"}},
		{"shape", Shape{Grid: [3]int16{1, 2, 3}, Index: map[string][]uint32{"k": {1, 2}},
			Cplx: complex(0, 1), When: time.Unix(1700000000, 5).UTC(), Inner: &Inner{A: 3}}},
		{"time", time.Unix(1, 2).UTC()},
		{"interfaces", Boxed{Any: Inner{A: 5, B: "boxed"}, Other: []string{"p", "q"}, Tail: "t"}},
		{"nilinterface", Boxed{Tail: "only"}},
		{"freshinterface", Boxed{Any: Fresh{X: 1}, Other: Deep{Y: "d"}, Tail: "end"}},
		{"records", []Inner{{A: 1}, {B: "two"}}},
	}
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	for i, k := range kinds {
		if err := enc.Encode(k.v); err != nil {
			fail("encode %s: %v", k.name, err)
		}
		if err := enc.Encode(PathInfoFrame{PathID: uint8(i + 1), NIC: k.name}); err != nil {
			fail("encode marker: %v", err)
		}
	}
	fmt.Println(hex.EncodeToString(buf.Bytes()))
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "bodies" {
		bodies()
		return
	}
	if len(os.Args) < 3 {
		fail("usage: valenc_oracle encode TYPE SEED N | decode TYPE")
	}
	typ := os.Args[2]
	if typ != "TestRecord" && typ != "PathInfoFrame" {
		fail("unknown type %s", typ)
	}
	switch os.Args[1] {
	case "encode":
		seed, _ := strconv.ParseInt(os.Args[3], 10, 64)
		n, _ := strconv.Atoi(os.Args[4])
		r := rand.New(rand.NewSource(seed))
		var buf bytes.Buffer
		enc := gob.NewEncoder(&buf)
		var vals []interface{}
		for i := 0; i < n; i++ {
			var v interface{}
			if typ == "TestRecord" {
				v = genTestRecord(r)
			} else {
				v = genPathInfo(r)
			}
			if err := enc.Encode(v); err != nil {
				fail("encode: %v", err)
			}
			vals = append(vals, v)
		}
		fmt.Println(hex.EncodeToString(buf.Bytes()))
		for _, v := range vals {
			printJSON(v)
		}
	case "decode":
		in, err := io.ReadAll(bufio.NewReader(os.Stdin))
		if err != nil {
			fail("read: %v", err)
		}
		data, err := hex.DecodeString(strings.TrimSpace(string(in)))
		if err != nil {
			fail("hex: %v", err)
		}
		dec := gob.NewDecoder(bytes.NewReader(data))
		for i := 0; i < 100000; i++ {
			var err error
			var v interface{}
			if typ == "TestRecord" {
				var x TestRecord
				err = dec.Decode(&x)
				v = x
			} else {
				var x PathInfoFrame
				err = dec.Decode(&x)
				v = x
			}
			if err == io.EOF {
				return
			}
			if err != nil {
				fail("decode: %v", err)
			}
			printJSON(v)
		}
	default:
		fail("unknown mode %s", os.Args[1])
	}
}
