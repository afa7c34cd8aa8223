// Decodes the command socket's event objects with encoding/json, the reference for the
// decoder's rules: keys by name regardless of letter case, unknown keys ignored, a wrong type
// or a fraction for an integer failing. Reads lines "acc JSON" or "phy JSON" and prints for
// each "OK" with the fields, or "ERR".
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

type accEvent struct {
	Mode             int32
	Status           bool
	NetworkType      int32
	EnableSocksProxy bool
	SocksProxyServer string
	SocksUser        string
	SocksPass        string
}

type phyEvent struct {
	IsMaster    bool
	IfName      string
	Status      bool
	Ip          string
	NetworkType int32
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		kind, text, _ := strings.Cut(in.Text(), " ")
		switch kind {
		case "acc":
			var e accEvent
			if err := json.Unmarshal([]byte(text), &e); err != nil {
				fmt.Fprintln(out, "ERR")
				continue
			}
			fmt.Fprintf(out, "OK %d %t %d %t [%s] [%s] [%s]\n", e.Mode, e.Status, e.NetworkType,
				e.EnableSocksProxy, e.SocksProxyServer, e.SocksUser, e.SocksPass)
		case "phy":
			var e phyEvent
			if err := json.Unmarshal([]byte(text), &e); err != nil {
				fmt.Fprintln(out, "ERR")
				continue
			}
			fmt.Fprintf(out, "OK %t [%s] %t [%s] %d\n", e.IsMaster, e.IfName, e.Status, e.Ip,
				e.NetworkType)
		default:
			fmt.Fprintln(out, "ERR bad kind")
		}
	}
}
