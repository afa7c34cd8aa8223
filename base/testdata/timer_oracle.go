// Runs scripted operations on the resettable timer (the Reset algorithm written over Go's
// time.Timer) and prints one result line per script, for timer_test.cc to compare with.
//
// Usage: go run timer_oracle.go 'SCRIPT' ...   Ops, separated by blanks:
//   Rp Rf Rg Rz  Reset to a fixed past instant, far future, farther future, zero time
//   W            wait until a tick is in the channel (after Rp)
//   T            take a waiting tick without blocking, then SetRead; prints take=BOOL
//   S            Stop; prints stop=BOOL
//   P            prints drain=N len=N read=BOOL deadline=p|f|g|z
package main

import (
	"fmt"
	"math"
	"os"
	"strings"
	"time"
)

type timer struct {
	t        *time.Timer
	drain    uint64
	read     bool
	deadline time.Time
}

func newTimer() *timer { return &timer{t: time.NewTimer(time.Duration(math.MaxInt64))} }

func (t *timer) reset(d time.Time) {
	if t.deadline.Equal(d) && !t.read {
		return
	}
	if !t.t.Stop() && !t.read {
		t.drain++
		select {
		case <-t.t.C:
		default:
		}
	}
	if !d.IsZero() {
		t.t.Reset(time.Until(d))
	}
	t.read = false
	t.deadline = d
}

func main() {
	base := time.Now()
	names := map[string]time.Time{
		"p": base.Add(-time.Second), "f": base.Add(time.Hour), "g": base.Add(2 * time.Hour), "z": {},
	}
	for _, script := range os.Args[1:] {
		t := newTimer()
		var out []string
		for _, op := range strings.Fields(script) {
			switch {
			case op[0] == 'R':
				t.reset(names[op[1:]])
			case op == "W":
				for i := 0; i < 10000 && len(t.t.C) == 0; i++ {
					time.Sleep(time.Millisecond)
				}
			case op == "T":
				took := false
				select {
				case <-t.t.C:
					took = true
				default:
				}
				t.read = true
				out = append(out, fmt.Sprintf("take=%t", took))
			case op == "S":
				out = append(out, fmt.Sprintf("stop=%t", t.t.Stop()))
			case op == "P":
				name := "?"
				for n, v := range names {
					if v.Equal(t.deadline) {
						name = n
					}
				}
				out = append(out, fmt.Sprintf("drain=%d len=%d read=%t deadline=%s", t.drain, len(t.t.C), t.read, name))
			}
		}
		fmt.Println(strings.Join(out, " "))
	}
}
