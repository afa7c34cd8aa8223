// Reference client and server for the control channel's calls, built on the Go standard
// library (net/rpc with encoding/gob).
//
//	go run main.go client -addr HOST:PORT [-header]   calls from stdin, one per line:
//	    Auth TOKEN [AUTHCODE]     PradexAuth KEYID    Heartbeat    Status
//	    ReportNewSession SESSIONID_HEX TOKEN          LookupIP HOST    Call METHOD
//	    Reconnect (a new connection for the lines after it)
//	  prints one line per call: "METHOD ok VALUE" or "METHOD error TEXT"; IPs as
//	  "[a b]" with their byte lengths "len=[16 4]". With -header each connection starts with
//	  the control stream header.
//	go run main.go server -listen HOST:PORT -token T   a Control service with the six methods
//	    (a token other than T refused with "upstream: bad token"; LookupIP gives 192.0.2.99);
//	    prints "listening ADDR", then one line per call; ends when stdin closes
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/rpc"
	"os"
	"strconv"
	"strings"
	"sync"
)

type AuthArgs struct {
	Token    string
	T2Acc    bool
	T2Out    string
	T2APP    string
	AuthCode string
	PPv2     bool
	TOA      bool
	RealAddr string
}

type AuthReply struct {
	Status  int
	Ability string
}

type PrivateAuthArgs struct {
	KeyID      string
	CipherText string
	Signature  string
}

type ReportSessionArgs struct {
	SessionID uint64
	Token     string
	T2Acc     bool
	T2Out     string
	T2APP     string
	AuthCode  string
	PPv2      bool
	TOA       bool
	RealAddr  string
}

type HeartbeatArgs struct{}
type StatusArgs struct{}
type LookupArgs struct{ Host string }
type LookupReply struct{ IPs []net.IP }

var controlHeader = []byte{0, 5, 1, 0, 0, 0, 0, 0, 0, 0, '\r', '\n'}

func dial(addr string, header bool) *rpc.Client {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		fmt.Println("dial error", err)
		os.Exit(1)
	}
	if header {
		if _, err := c.Write(controlHeader); err != nil {
			fmt.Println("header error", err)
			os.Exit(1)
		}
	}
	return rpc.NewClient(c)
}

func show(method string, err error, v string) {
	if err != nil {
		fmt.Printf("%s error %s\n", method, err.Error())
		return
	}
	fmt.Printf("%s ok %s\n", method, v)
}

func client(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	header := fs.Bool("header", false, "")
	fs.Parse(args)
	c := dial(*addr, *header)
	s := bufio.NewScanner(os.Stdin)
	for s.Scan() {
		f := strings.Fields(s.Text())
		if len(f) == 0 {
			continue
		}
		arg := func(i int) string {
			if i < len(f) {
				return f[i]
			}
			return ""
		}
		switch f[0] {
		case "Reconnect":
			c.Close()
			c = dial(*addr, *header)
		case "Auth":
			var r AuthReply
			err := c.Call("Control.Auth", AuthArgs{Token: arg(1), AuthCode: arg(2), T2Acc: true, T2Out: "out", RealAddr: "192.0.2.7:9"}, &r)
			show("Control.Auth", err, fmt.Sprintf("%+v", r))
		case "PradexAuth":
			err := c.Call("Control.PradexAuth", PrivateAuthArgs{KeyID: arg(1), CipherText: "c", Signature: "s"}, nil)
			show("Control.PradexAuth", err, "")
		case "Heartbeat":
			show("Control.Heartbeat", c.Call("Control.Heartbeat", HeartbeatArgs{}, nil), "")
		case "Status":
			show("Control.Status", c.Call("Control.Status", StatusArgs{}, nil), "")
		case "ReportNewSession":
			id, _ := strconv.ParseUint(arg(1), 16, 64)
			err := c.Call("Control.ReportNewSession", ReportSessionArgs{SessionID: id, Token: arg(2)}, nil)
			show("Control.ReportNewSession", err, "")
		case "LookupIP":
			var r LookupReply
			err := c.Call("Control.LookupIP", LookupArgs{Host: arg(1)}, &r)
			lens := []int{}
			for _, ip := range r.IPs {
				lens = append(lens, len(ip))
			}
			show("Control.LookupIP", err, fmt.Sprintf("%v len=%v", r.IPs, lens))
		case "Call":
			show(arg(1), c.Call(arg(1), HeartbeatArgs{}, nil), "")
		default:
			fmt.Println("unknown line", s.Text())
			os.Exit(2)
		}
	}
	c.Close()
}

type Control struct {
	token string
	mu    sync.Mutex
}

func (c *Control) say(format string, a ...interface{}) {
	c.mu.Lock()
	defer c.mu.Unlock()
	fmt.Printf(format+"\n", a...)
}

func (c *Control) Auth(a *AuthArgs, r *AuthReply) error {
	c.say("call Control.Auth token_ok=%t t2out=%s", a.Token == c.token, a.T2Out)
	if a.Token != c.token {
		return errors.New("upstream: bad token")
	}
	r.Ability = "upstream AuthCode"
	return nil
}

func (c *Control) Heartbeat(a *HeartbeatArgs, r *struct{}) error {
	c.say("call Control.Heartbeat")
	return nil
}

func (c *Control) PradexAuth(a *PrivateAuthArgs, r *struct{}) error {
	c.say("call Control.PradexAuth keyid=%s", a.KeyID)
	return nil
}

func (c *Control) ReportNewSession(a *ReportSessionArgs, r *struct{}) error {
	c.say("call Control.ReportNewSession session=%x token_ok=%t", a.SessionID, a.Token == c.token)
	if a.Token != c.token {
		return errors.New("upstream: bad token")
	}
	return nil
}

func (c *Control) Status(a *StatusArgs, r *struct{}) error {
	c.say("call Control.Status")
	return nil
}

func (c *Control) LookupIP(a *LookupArgs, r *LookupReply) error {
	c.say("call Control.LookupIP host=%s", a.Host)
	r.IPs = []net.IP{net.ParseIP("192.0.2.99")}
	return nil
}

func server(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "")
	token := fs.String("token", "", "")
	fs.Parse(args)
	srv := rpc.NewServer()
	if err := srv.RegisterName("Control", &Control{token: *token}); err != nil {
		fmt.Println("register error", err)
		os.Exit(1)
	}
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Println("listen error", err)
		os.Exit(1)
	}
	fmt.Println("listening", l.Addr().String())
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	for {
		conn, err := l.Accept()
		if err != nil {
			return
		}
		go srv.ServeConn(conn)
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Println("usage: main.go client|server ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "client":
		client(os.Args[2:])
	case "server":
		server(os.Args[2:])
	default:
		os.Exit(2)
	}
}
