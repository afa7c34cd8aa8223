// Formats each format string of a file (one hex-encoded format a line) with a fixed list of
// arguments, printing the hex of each result on its own line. base/format_test.cc feeds it
// generated formats and compares with base::Sprintf given the same arguments.
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"time"
)

type Stats struct {
	Packets   int64
	LatestRTT time.Duration
	Name      string
	Ok        bool
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer f.Close()
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	st := Stats{Packets: -3, LatestRTT: 1500 * time.Microsecond, Name: "n\t1", Ok: true}
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for sc.Scan() {
		format, err := hex.DecodeString(sc.Text())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		s := fmt.Sprintf(string(format), 42, "héllo", 2.5, []int{1, -2}, st,
			625*time.Microsecond, errors.New("e"), true, uint8(200), float32(0.1), []byte{0xab, 1},
			-7, 1e-7, map[string]int{"b": 1, "a": 2})
		fmt.Fprintln(w, hex.EncodeToString([]byte(s)))
	}
}
