// Scripted control server for the client's tests, built on the Go standard library (net/rpc
// with encoding/gob). Every connection must begin with the 12-byte control stream header.
//
//	go run main.go -listen HOST:PORT -token T [-ability A] [-refuse TEXT]
//
// prints "listening ADDR", then one line per event:
//
//	"conn N open=K"          connection N accepted (K open now)
//	"bad header HEX"         a connection that did not begin with the header (closed)
//	"call METHOD ARGS conn=N" each call served
//	"closed N open=K"        connection N ended
//
// Scripted answers: Auth with token T succeeds with Ability A, any other token fails with
// TEXT, token "silent" never answers. LookupIP "v4.test" gives 192.0.2.1 (16 bytes) and
// 2001:db8::1; "silent.test" never answers; "cut.test" closes the connection half-way
// through the answer; "garbage.test" answers bytes that are no value. Status fails with
// "status: busy". Lines on stdin: "drop" closes every open connection (a restart as the
// client sees it); "failhb N" makes the next N heartbeats fail with "heartbeat: refused"
// (the connection stays open); the end of stdin ends the server.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/rpc"
	"os"
	"strings"
	"sync"
	"sync/atomic"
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

var (
	outMu                  sync.Mutex
	token, ability, refuse string
)

func say(format string, a ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Printf(format+"\n", a...)
}

// Markers a method leaves in its reply for the codec to act on.
var cutMark = net.IP("cut!")
var garbageMark = net.IP("junk")

type Control struct{ conn int }

func (c *Control) Auth(a *AuthArgs, r *AuthReply) error {
	say("call Control.Auth token_ok=%t authcode=%t t2acc=%t t2out=%s realaddr=%s conn=%d",
		a.Token == token, a.AuthCode != "", a.T2Acc, a.T2Out, a.RealAddr, c.conn)
	if a.Token == "silent" {
		select {}
	}
	if a.Token != token {
		return errors.New(refuse)
	}
	r.Status = 1
	r.Ability = ability
	return nil
}

func (c *Control) PradexAuth(a *PrivateAuthArgs, r *struct{}) error {
	say("call Control.PradexAuth keyid=%s cipher_ok=%t sign_ok=%t conn=%d", a.KeyID,
		a.CipherText == "cipher", a.Signature == "sign", c.conn)
	return nil
}

var failHeartbeats int32

func (c *Control) Heartbeat(a *HeartbeatArgs, r *struct{}) error {
	if atomic.AddInt32(&failHeartbeats, -1) >= 0 {
		say("call Control.Heartbeat refused conn=%d", c.conn)
		return errors.New("heartbeat: refused")
	}
	atomic.StoreInt32(&failHeartbeats, 0)
	say("call Control.Heartbeat conn=%d", c.conn)
	return nil
}

func (c *Control) ReportNewSession(a *ReportSessionArgs, r *struct{}) error {
	say("call Control.ReportNewSession session=%x token_ok=%t conn=%d", a.SessionID,
		a.Token == token, c.conn)
	return nil
}

func (c *Control) Status(a *StatusArgs, r *struct{}) error {
	say("call Control.Status conn=%d", c.conn)
	return errors.New("status: busy")
}

func (c *Control) LookupIP(a *LookupArgs, r *LookupReply) error {
	say("call Control.LookupIP host=%s conn=%d", a.Host, c.conn)
	switch a.Host {
	case "v4.test":
		r.IPs = []net.IP{net.ParseIP("192.0.2.1"), net.ParseIP("2001:db8::1")}
	case "silent.test":
		select {}
	case "cut.test":
		r.IPs = []net.IP{cutMark}
	case "garbage.test":
		r.IPs = []net.IP{garbageMark}
	default:
		r.IPs = nil
	}
	return nil
}

// The standard library's server codec, with the two faults a test asks for.
type faultCodec struct {
	rwc    io.ReadWriteCloser
	dec    *gob.Decoder
	enc    *gob.Encoder
	encBuf *bytes.Buffer
}

func (c *faultCodec) ReadRequestHeader(r *rpc.Request) error { return c.dec.Decode(r) }
func (c *faultCodec) ReadRequestBody(body interface{}) error { return c.dec.Decode(body) }

func (c *faultCodec) WriteResponse(r *rpc.Response, body interface{}) error {
	if lr, ok := body.(*LookupReply); ok && len(lr.IPs) == 1 {
		switch {
		case bytes.Equal(lr.IPs[0], cutMark):
			lr.IPs = []net.IP{net.ParseIP("192.0.2.9")}
			c.enc.Encode(r)
			c.enc.Encode(body)
			b := c.encBuf.Bytes()
			c.rwc.Write(b[:len(b)-3])
			c.rwc.Close()
			return errors.New("cut")
		case bytes.Equal(lr.IPs[0], garbageMark):
			c.rwc.Write([]byte{0x05, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07, 0x07})
			return nil
		}
	}
	if err := c.enc.Encode(r); err != nil {
		return err
	}
	if err := c.enc.Encode(body); err != nil {
		return err
	}
	_, err := c.rwc.Write(c.encBuf.Bytes())
	c.encBuf.Reset()
	return err
}

func (c *faultCodec) Close() error { return c.rwc.Close() }

var (
	connMu sync.Mutex
	conns  = map[int]net.Conn{}
	nextID int
)

func serve(conn net.Conn) {
	h := make([]byte, len(controlHeader))
	if _, err := io.ReadFull(conn, h); err != nil || !bytes.Equal(h, controlHeader) {
		say("bad header %s", hex.EncodeToString(h))
		conn.Close()
		return
	}
	connMu.Lock()
	nextID++
	id := nextID
	conns[id] = conn
	say("conn %d open=%d", id, len(conns))
	connMu.Unlock()
	srv := rpc.NewServer()
	srv.RegisterName("Control", &Control{conn: id})
	buf := new(bytes.Buffer)
	srv.ServeCodec(&faultCodec{rwc: conn, dec: gob.NewDecoder(bufio.NewReader(conn)),
		enc: gob.NewEncoder(buf), encBuf: buf})
	connMu.Lock()
	delete(conns, id)
	say("closed %d open=%d", id, len(conns))
	connMu.Unlock()
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "")
	flag.StringVar(&token, "token", "tok", "")
	flag.StringVar(&ability, "ability", "Bonding AuthCode", "")
	flag.StringVar(&refuse, "refuse", "auth failed: token refused", "")
	flag.Parse()
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Println("listen error", err)
		os.Exit(1)
	}
	say("listening %s", l.Addr().String())
	go func() {
		s := bufio.NewScanner(os.Stdin)
		for s.Scan() {
			var n int32
			if _, err := fmt.Sscanf(s.Text(), "failhb %d", &n); err == nil {
				atomic.StoreInt32(&failHeartbeats, n)
			}
			// Every line printed before this command was read precedes the answer.
			if strings.HasPrefix(s.Text(), "sync ") {
				say("synced %s", strings.TrimPrefix(s.Text(), "sync "))
			}
			if s.Text() == "drop" {
				connMu.Lock()
				for _, c := range conns {
					c.Close()
				}
				connMu.Unlock()
			}
		}
		os.Exit(0)
	}()
	for {
		conn, err := l.Accept()
		if err != nil {
			return
		}
		go serve(conn)
	}
}
