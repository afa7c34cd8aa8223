// Reference for the probe messages, built on the Go standard library (encoding/gob, time).
//
//	go run main.go decode < hex lines    one request datagram per line; prints its fields
//	go run main.go replies               hex reply datagrams: "1.2.3.4:5555", TAB, the echo
//	                                     encoded under another type name, field order and an
//	                                     extra field; then one whose ID is 9 (a TAB byte)
//	go run main.go encode                hex request for ID 1, "eth0", at the +08:00 instant
//	go run main.go times                 hex byte forms of one instant at +08:00, UTC, +01:00:30
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"fmt"
	"os"
	"time"
)

type MetricMessage struct {
	ID        uint64
	Timestamp time.Time
	IsT2Acc   bool
	RTT       time.Duration
	Device    string
	Data      []byte
}

type Pong struct {
	Extra     string
	Data      []byte
	IsT2Acc   bool
	Timestamp time.Time
	ID        uint64
	Device    string
}

// Seconds since year 1 of the instant in the reading notes' vectors.
const year1Seconds = 0x0eddca0859
const unixToYear1 = 62135596800

func instant() time.Time { return time.Unix(year1Seconds-unixToYear1, 123456789) }

func reply(p Pong) string {
	var b bytes.Buffer
	b.WriteString("1.2.3.4:5555\t")
	if err := gob.NewEncoder(&b).Encode(p); err != nil {
		panic(err)
	}
	return hex.EncodeToString(b.Bytes())
}

func main() {
	switch os.Args[1] {
	case "decode":
		s := bufio.NewScanner(os.Stdin)
		s.Buffer(make([]byte, 1<<20), 1<<20)
		for s.Scan() {
			raw, err := hex.DecodeString(s.Text())
			if err != nil {
				panic(err)
			}
			var m MetricMessage
			r := bytes.NewReader(raw)
			if err := gob.NewDecoder(r).Decode(&m); err != nil {
				fmt.Printf("error: %v\n", err)
				continue
			}
			_, off := m.Timestamp.Zone()
			fmt.Printf("ID:%d Unix:%d Nanos:%d Offset:%d UTC:%t IsT2Acc:%t RTT:%d Device:%s Data:%s Left:%d\n",
				m.ID, m.Timestamp.Unix(), m.Timestamp.Nanosecond(), off, m.Timestamp.Location() == time.UTC, m.IsT2Acc,
				int64(m.RTT), m.Device, m.Data, r.Len())
		}
	case "replies":
		ts := instant().In(time.FixedZone("", 8*3600))
		fmt.Println(reply(Pong{Extra: "x", Data: []byte("PING!PING!PING!"), IsT2Acc: true,
			Timestamp: ts, ID: 42, Device: "eth9"}))
		fmt.Println(reply(Pong{Data: []byte("PING!PING!PING!"), Timestamp: ts, ID: 9}))
	case "encode":
		var b bytes.Buffer
		ts := instant().In(time.FixedZone("", 8*3600))
		m := MetricMessage{ID: 1, Timestamp: ts, Device: "eth0", Data: []byte("PING!PING!PING!")}
		if err := gob.NewEncoder(&b).Encode(m); err != nil {
			panic(err)
		}
		fmt.Println(hex.EncodeToString(b.Bytes()))
	case "times":
		for _, z := range []*time.Location{time.FixedZone("", 8*3600), time.UTC,
			time.FixedZone("", 3600+30)} {
			b, err := instant().In(z).MarshalBinary()
			if err != nil {
				panic(err)
			}
			fmt.Println(hex.EncodeToString(b))
		}
	}
}
