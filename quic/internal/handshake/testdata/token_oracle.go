// Independent reference for the token record: Go's encoding/asn1 marshals each argument
// "HEXDATA:TIMESTAMP" and prints the DER as hex, one line each. An argument "u:HEXDER"
// unmarshals instead and prints "HEXDATA:TIMESTAMP:RESTLEN" or "ERR".
package main

import (
	"encoding/asn1"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
)

type token struct {
	Data      []byte
	Timestamp int64
}

func main() {
	for _, a := range os.Args[1:] {
		if strings.HasPrefix(a, "u:") {
			der, _ := hex.DecodeString(a[2:])
			var t token
			rest, err := asn1.Unmarshal(der, &t)
			if err != nil {
				fmt.Println("ERR")
				continue
			}
			fmt.Printf("%x:%d:%d\n", t.Data, t.Timestamp, len(rest))
			continue
		}
		parts := strings.SplitN(a, ":", 2)
		data, _ := hex.DecodeString(parts[0])
		ts, _ := strconv.ParseInt(parts[1], 10, 64)
		der, err := asn1.Marshal(token{data, ts})
		if err != nil {
			fmt.Println("ERR")
			continue
		}
		fmt.Printf("%x\n", der)
	}
}
