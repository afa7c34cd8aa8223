// Formats each value of a file (one line "<64-bit pattern in hex>") as a float64 and its low 32
// bits as a float32, through a fixed set of verbs, printing the hex of each result on its own
// line. base/format_test.cc feeds it generated values and compares with base::Sprintf.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"math"
	"os"
	"strconv"
)

const Format = "%v %e %.3g %.17g %.2f %x %G %.0f %10.4f %+.1e %g %.30g %b"

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer f.Close()
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		bits, err := strconv.ParseUint(sc.Text(), 16, 64)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		d := math.Float64frombits(bits)
		s := math.Float32frombits(uint32(bits))
		out := fmt.Sprintf(Format, d, d, d, d, d, d, d, d, d, d, d, d, d) + " | " +
			fmt.Sprintf(Format, s, s, s, s, s, s, s, s, s, s, s, s, s)
		fmt.Fprintln(w, hex.EncodeToString([]byte(out)))
	}
}
