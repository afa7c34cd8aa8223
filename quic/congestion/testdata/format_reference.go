// Prints the reference value forms for debug_format_test.cc:
//   GO111MODULE=off go run format_reference.go

package main

import (
	"fmt"
	"math"
	"time"
)

func main() {
	for _, f := range []float64{1000000, 1234567.5, 123456, 0.0001, 0.00001, 2.885, 1 / 2.885, 11.68, 0, 1.25, 100, 1e21, 0.75, -3.5, 12345.678} {
		fmt.Printf("{%v, %q},\n", f, fmt.Sprintf("%v", f))
	}
	for _, d := range []int64{0, 1, 999, 1000, 625000, 12500000, 101250000, 1500000000, 90000000000, 3723000000001, -5000000, 60000000000, 100000000} {
		fmt.Printf("{%d, %q},\n", d, time.Duration(d).String())
	}
	for _, b := range []uint64{0, 11680000, 1168000, 7475200, 123456789, 5000} {
		x := float64(b) / 1e6
		fmt.Printf("{%d, %q},\n", b, fmt.Sprintf("%v", math.Round(x*100)/100))
	}
}
