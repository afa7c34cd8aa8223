// Writes list_ops.txt: a random sequence of operations on two lists run through Go's
// container/list, with each result and both lists' contents after it. The interval list tests
// replay the sequence and compare.
//
//	GO111MODULE=off GOPROXY=off GOCACHE=/tmp/gocache go run list_oracle.go > list_ops.txt
package main

import (
	"container/list"
	"fmt"
	"math/rand"
	"strings"
)

func contents(l *list.List) string {
	var b strings.Builder
	for e := l.Front(); e != nil; e = e.Next() {
		fmt.Fprintf(&b, " %d", e.Value.(int))
	}
	return b.String()
}

func val(e *list.Element) int {
	if e == nil {
		return -1
	}
	return e.Value.(int)
}

func main() {
	r := rand.New(rand.NewSource(20261215))
	lists := [2]*list.List{{}, {}} // zero lists, initialised lazily
	var hs []*list.Element
	next := 1
	add := func(e *list.Element) int {
		if e == nil {
			return -1
		}
		hs = append(hs, e)
		return len(hs) - 1
	}
	fmt.Println("# op list a b result | list0 | list1")
	for i := 0; i < 2000; i++ {
		op := r.Intn(14)
		li := r.Intn(2)
		l, other := lists[li], lists[1-li]
		if len(hs) == 0 && op != 0 && op != 9 && op != 10 {
			op = 1
		}
		force := false
		if (op == 9 || op == 10) && l.Len()+other.Len() > 32 {
			op, force = 4, true
		}
		if op <= 3 && l.Len() > 16 {
			op, force = 4, true
		}
		h, m := 0, 0
		if len(hs) > 0 {
			h, m = r.Intn(len(hs)), r.Intn(len(hs))
		}
		a, b, res := 0, 0, 0
		switch op {
		case 0:
			a = next
			next++
			res = add(l.PushFront(a))
		case 1:
			a = next
			next++
			res = add(l.PushBack(a))
		case 2:
			a, b = next, h
			next++
			res = add(l.InsertBefore(a, hs[h]))
		case 3:
			a, b = next, h
			next++
			res = add(l.InsertAfter(a, hs[h]))
		case 4:
			// Half the time a handle that is in this list, so the lists also shrink.
			if l.Len() > 0 && (force || r.Intn(2) == 0) {
				k := r.Intn(l.Len())
				e := l.Front()
				for ; k > 0; k-- {
					e = e.Next()
				}
				for j, x := range hs {
					if x == e {
						h = j
					}
				}
			}
			a = h
			res = l.Remove(hs[h]).(int)
		case 5:
			a = h
			l.MoveToFront(hs[h])
		case 6:
			a = h
			l.MoveToBack(hs[h])
		case 7:
			a, b = h, m
			l.MoveBefore(hs[h], hs[m])
		case 8:
			a, b = h, m
			l.MoveAfter(hs[h], hs[m])
		case 9, 10:
			src := r.Intn(2) // 0: the other list, 1: the list itself
			a = src
			from := other
			if src == 1 {
				from = l
			}
			if op == 9 {
				l.PushBackList(from)
			} else {
				l.PushFrontList(from)
			}
			// The copies become handles too, in list order.
			for e := l.Front(); e != nil; e = e.Next() {
				known := false
				for _, x := range hs {
					known = known || x == e
				}
				if !known {
					hs = append(hs, e)
				}
			}
		case 11:
			a = h
			res = val(hs[h].Next())
		case 12:
			a = h
			res = val(hs[h].Prev())
		case 13:
			res = val(l.Front())*100000 + val(l.Back())
		}
		fmt.Printf("%d %d %d %d %d |%s |%s\n", op, li, a, b, res, contents(lists[0]), contents(lists[1]))
	}
}
