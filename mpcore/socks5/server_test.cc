// The server and the client on loopback: each other, raw byte exchanges, and scripted fake
// peers for the replies the client must refuse.
#include "mpcore/socks5/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/latch.h"
#include "base/net/tcp_conn.h"
#include "base/net/tcp_listener.h"
#include "base/net/udp_socket.h"
#include "mpcore/socks5/client.h"
#include "mpcore/socks5/conn_reader.h"
#include "mpcore/socks5/direct_handler.h"
#include "mpcore/socks5/udp_packet.h"

namespace corvane::socks5 {
namespace {

using base::Bytes;
using base::ByteSpan;
using base::net::IP;
using base::net::UDPAddr;

template <class T>
T Must(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

base::Clock& Clk() { return base::SystemClock(); }
UDPAddr Lo(uint16_t port = 0) { return UDPAddr{IP::V4(127, 0, 0, 1), port, {}}; }
ByteSpan Span(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class CountingHandler final : public Handler {
 public:
  base::Result<std::unique_ptr<base::net::Conn>> Dial(const UDPAddr& c, const Addr& t) override {
    ++dials;
    return direct.Dial(c, t);
  }
  base::Result<std::shared_ptr<base::net::PacketConn>> DialUDP(const UDPAddr& c,
                                                               const Addr& t) override {
    ++udpDials;
    return direct.DialUDP(c, t);
  }
  DirectHandler direct{Clk()};
  std::atomic<int> dials{0}, udpDials{0};
};

struct Fixture {
  explicit Fixture(std::optional<Auth> auth = std::nullopt, ServerOptions opt = {}) {
    handler = std::make_shared<CountingHandler>();
    auto s = Server::New(base::Context::Background(), "127.0.0.1:0", auth, handler, opt);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
  }
  // The server does not wait for its connection tasks, which run on a process-wide pool; the
  // test's connections are closed by now, so their tasks end soon: wait for them (bounded), or
  // one may still run while the process exits and tears down what it uses.
  ~Fixture() {
    for (int i = 0; i < 500 && server && server->Active() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.reset();
  }
  std::string AddrText() const { return server->Addr().String(); }
  std::unique_ptr<base::net::TCPConn> Raw() {
    auto c = base::net::TCPConn::Dial(server->Addr(), base::Duration::Seconds(5), Clk());
    EXPECT_TRUE(c.ok());
    (*c)->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
    return std::move(*c);
  }
  std::shared_ptr<CountingHandler> handler;
  std::unique_ptr<Server> server;
};

// Everything the peer sends until it closes (or the 5 s deadline).
std::string ReadAll(base::net::Conn& c) {
  std::string out;
  uint8_t b[4096];
  for (;;) {
    auto r = c.Read(b, sizeof b);
    if (!r.ok()) return out;
    out.append(reinterpret_cast<char*>(b), *r);
  }
}

std::string ServerHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
  return o;
}

// A one-shot UDP echo on loopback.
struct UDPEcho {
  UDPEcho() {
    sock = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
    task = base::Task("echo", [this] {
      uint8_t b[2048];
      UDPAddr from;
      for (;;) {
        auto n = sock->RecvFrom(b, sizeof b, from);
        if (!n.ok()) return;
        sock->SendTo(ByteSpan(b, *n), from);
      }
    });
  }
  ~UDPEcho() {
    sock->Close();
    task.Join();
  }
  std::unique_ptr<base::net::UDPSocket> sock;
  base::Task task;
};

// A UDP ASSOCIATE from 127.0.0.1 that declares `port` (0: any), held open by the returned
// connection; the reply has been read.
std::unique_ptr<base::net::TCPConn> Associate(Fixture& f, uint16_t port) {
  auto c = f.Raw();
  std::string req("\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  EXPECT_FALSE(c->Write(Span(req)));
  uint8_t reply[12];
  EXPECT_FALSE(ConnReader(*c).ReadFull(reply, sizeof reply));
  return c;
}

// Whether `sock` gets a datagram within `wait`.
bool Answered(base::net::UDPSocket& sock, base::Duration wait) {
  sock.SetReadDeadline(Clk().Now() + wait);
  uint8_t b[2048];
  UDPAddr from;
  return sock.RecvFrom(b, sizeof b, from).ok();
}

TEST(ServerHandshakeTest, RawExchanges) {
  const struct {
    bool withUser;
    std::string send;
    std::string want;  // hex of everything the server sends before it closes
  } cases[] = {
      // offered methods are ignored either way
      {false, std::string("\x05\x01\x02", 3), "0500"},
      {true, std::string("\x05\x01\x00", 3), "0502"},
      {true,
       std::string("\x05\x01\x02\x01\x01u\x03"
                   "bad",
                   10),
       "05020101"},
      // BIND: no reply
      {false, std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), "0500"},
      // unknown address type: no reply
      {false, std::string("\x05\x01\x00\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50", 13), "0500"},
      {false, std::string("\x04\x01\x00", 3), ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.withUser ? std::optional<Auth>(Auth{"u", "p"}) : std::nullopt);
    auto conn = f.Raw();
    ASSERT_FALSE(conn->Write(Span(c.send)));
    if (c.send.size() < 13) conn->CloseWrite();
    EXPECT_EQ(ServerHex(ReadAll(*conn)), c.want) << ServerHex(c.send);
  }
}

// A scripted peer: reads come from `in`, writes are kept; the write numbered `failWrite` (from
// 0) fails.
class ScriptConn final : public base::net::Conn {
 public:
  explicit ScriptConn(std::string in, int failWrite = -1)
      : in_(std::move(in)), failWrite_(failWrite) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    if (pos_ >= in_.size()) return base::Error::EOF_();
    const size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(p, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Write(ByteSpan b) override {
    if (writes_++ == failWrite_) return base::Errorf("write refused");
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  base::Error Close() override { return {}; }
  UDPAddr LocalAddr() const override { return Lo(1080); }
  UDPAddr RemoteAddr() const override { return Lo(40000); }
  void SetReadDeadline(base::Time) override {}
  void SetWriteDeadline(base::Time) override {}
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
  int writes_ = 0, failWrite_;
};

// What a client may use once it reads the success reply (a logged-in UDP association) must be
// in place before the reply leaves: the hook runs after every earlier byte and before the reply.
TEST(ServerHandshakeTest, HookRunsJustBeforeTheReply) {
  const std::string greet("\x05\x01\x02", 3), login("\x01\x01u\x01p", 5);
  const std::string udpReq("\x05\x03\x00\x01\x00\x00\x00\x00\x9c\x41", 10);
  const std::string connectReq("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  const std::string reply = "050000017f0000010438";  // bound 127.0.0.1:1080
  const struct {
    bool withUser;
    std::string in;
    int failWrite;
    std::string atHook;  // hex written when the hook ran; "-" = never ran
    std::string after;   // hex written in all
    bool ok;
  } cases[] = {
      {true, greet + login + udpReq, -1, "05020100", "05020100" + reply, true},
      {false, greet + connectReq, -1, "0500", "0500" + reply, true},
      // the reply's write fails after the hook: the caller must undo what it opened
      {true, greet + login + udpReq, 2, "05020100", "05020100", false},
      {true, greet + std::string("\x01\x01u\x01x", 5) + udpReq, -1, "-", "05020101", false},
      {false, greet + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), -1, "-", "0500",
       false},
  };
  const Auth auth{"u", "p"};
  for (const auto& c : cases) {
    ScriptConn conn(c.in, c.failWrite);
    std::string atHook = "-";
    int calls = 0;
    auto hs = ServerHandshake(conn, c.withUser ? &auth : nullptr, conn.LocalAddr(),
                              [&](const HandshakeResult& r) {
                                ++calls;
                                atHook = ServerHex(conn.out);
                                EXPECT_EQ(r.command, c.in[c.in.size() - 9]);
                              });
    EXPECT_EQ(hs.ok(), c.ok) << ServerHex(c.in);
    EXPECT_EQ(atHook, c.atHook) << ServerHex(c.in);
    EXPECT_EQ(calls, c.atHook == "-" ? 0 : 1) << ServerHex(c.in);
    EXPECT_EQ(ServerHex(conn.out), c.after) << ServerHex(c.in);
    if (hs.ok()) {
      EXPECT_EQ(hs->target.String(), c.withUser ? "0.0.0.0:40001" : "127.0.0.1:80");
    }
  }
}

// A CONNECT whose dial fails still sees the success reply, then the end.
TEST(ServerHandshakeTest, ConnectDialFailure) {
  auto ln = base::net::TCPListener::Listen(Lo(), Clk());
  const uint16_t dead = (*ln)->Addr().port;
  (*ln)->Close();
  Fixture f;
  auto conn = f.Raw();
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(dead >> 8);
  req += static_cast<char>(dead & 0xff);
  ASSERT_FALSE(conn->Write(Span(req)));
  const std::string got = ReadAll(*conn);
  const uint16_t port = f.server->Addr().port;
  EXPECT_EQ(ServerHex(got),
            "0500"
            "050000017f000001" +
                ServerHex(std::string{static_cast<char>(port >> 8), static_cast<char>(port)}));
}

TEST(ServerTest, ConnectRelaysBothWaysWithHalfClose) {
  auto ln = Must(base::net::TCPListener::Listen(Lo(), Clk()));
  base::Task echo("echo", [&] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    const std::string in = ReadAll(**c);  // until the client's half-close arrives
    (*c)->Write(Span("got:" + in));
    (*c)->Close();
  });
  Fixture f;
  auto conn = f.Raw();
  std::string req("\x05\x01\x00\x05\x01\x00\x03\x09localhost", 17);
  req += static_cast<char>(ln->Addr().port >> 8);
  req += static_cast<char>(ln->Addr().port & 0xff);
  req += "payload";
  ASSERT_FALSE(conn->Write(Span(req)));
  ASSERT_FALSE(conn->CloseWrite());
  const std::string got = ReadAll(*conn);
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got.substr(12), "got:payload");
  ln->Close();
  echo.Join();
  EXPECT_EQ(f.handler->dials, 1);
}

TEST(ServerTest, ListenFailsWhenUDPPortTaken) {
  auto taken = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  const std::string at = taken->LocalAddr().String();
  auto s = Server::New(base::Context::Background(), at, std::nullopt,
                       std::make_shared<CountingHandler>());
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(base::net::TCPListener::Listen(taken->LocalAddr(), Clk()).ok());
}

// Port 0 listens where both TCP and UDP are free. Run by ctest in a network namespace of its
// own whose ephemeral range is SOCKS5_TEST_PORT_RANGE ("LO HI"): every port of it but the last
// is taken for UDP, so each port TCP may pick first is a clash until the last.
TEST(ServerPortRange, EphemeralPortSkipsPortsTakenForUDP) {
  const char* range = std::getenv("SOCKS5_TEST_PORT_RANGE");
  if (range == nullptr)
    GTEST_SKIP() << "runs in its own network namespace (ctest socks5_port_netns)";
  unsigned lo = 0, hi = 0;
  ASSERT_EQ(std::sscanf(range, "%u %u", &lo, &hi), 2);
  ASSERT_LT(lo, hi);
  std::vector<std::unique_ptr<base::net::UDPSocket>> held;
  for (unsigned p = lo; p < hi; ++p) {
    held.push_back(Must(base::net::UDPSocket::Listen(Lo(static_cast<uint16_t>(p)), Clk())));
  }
  auto s = Server::New(base::Context::Background(), "127.0.0.1:0", std::nullopt,
                       std::make_shared<CountingHandler>());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)->Addr().port, hi);
  // The ports tried on the way are free again.
  for (unsigned p = lo; p < hi; ++p) {
    EXPECT_TRUE(base::net::TCPListener::Listen(Lo(static_cast<uint16_t>(p)), Clk()).ok()) << p;
  }
}

TEST(ClientServerTest, UDPThroughTheRelayNamesTheTrueSource) {
  UDPEcho echo1, echo2;
  Fixture f;
  auto pc = NewClient(f.AddrText(), std::nullopt).ListenUDP("udp", UDPAddr{});
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
  uint8_t buf[256];
  for (auto* e : {&echo1, &echo2, &echo1}) {
    const UDPAddr to = e->sock->LocalAddr();
    ASSERT_FALSE((*pc)->WriteTo(Span("hi " + to.String()), to));
    UDPAddr from;
    auto n = (*pc)->ReadFrom(buf, sizeof buf, from);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hi " + to.String());
    EXPECT_EQ(from, to);
  }
  EXPECT_EQ(f.handler->udpDials, 1);
}

TEST(ClientServerTest, IdleAssociationEndsAndMalformedOpensNone) {
  UDPEcho echo;
  ServerOptions opt;
  // Long enough that a loaded machine relays the echo before the association idles out.
  opt.udpIdle = base::Duration::Milliseconds(500);
  Fixture f(std::nullopt, opt);
  auto raw = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  auto control = Associate(f, raw->LocalAddr().port);
  raw->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
  const UDPAddr relay = f.server->Addr();
  for (const Bytes& bad : {Bytes{0, 0, 0, 1}, Bytes{0, 0, 1, 1, 127, 0, 0, 1, 0, 9, 'x'}}) {
    ASSERT_FALSE(raw->SendTo(bad, relay));
  }
  auto to = ParseAddrToSocksAddr(echo.sock->LocalAddr());
  for (int round = 1; round <= 2; ++round) {
    ASSERT_FALSE(raw->SendTo(*EncodeUDPPacket(*to, Span("x")), relay));
    uint8_t b[64];
    UDPAddr from;
    ASSERT_TRUE(raw->RecvFrom(b, sizeof b, from).ok());
    EXPECT_EQ(f.handler->udpDials, round);
    // Wait (bounded) for the association to end by itself.
    for (int i = 0; i < 500 && f.server->Active() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// With a user set, only the endpoint that logged in and declared its port gets relayed.
TEST(ClientServerTest, AuthenticatedAssociationOnly) {
  UDPEcho echo;
  Fixture f(Auth{"u", "p"});
  const UDPAddr target = echo.sock->LocalAddr();
  auto pc = NewClient(f.AddrText(), Auth{"u", "p"}).ListenUDP("udp", Lo());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto other = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  auto d = EncodeUDPPacket(*ParseAddrToSocksAddr(target), Span("sneak"));
  ASSERT_FALSE(other->SendTo(*d, f.server->Addr()));
  other->SetReadDeadline(Clk().Now() + base::Duration::Milliseconds(300));
  uint8_t b[64];
  UDPAddr from;
  EXPECT_TRUE(base::net::IsTimeout(other->RecvFrom(b, sizeof b, from).error()));

  (*pc)->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
  ASSERT_FALSE((*pc)->WriteTo(Span("ok"), target));
  auto n = (*pc)->ReadFrom(b, sizeof b, from);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(from, target);
  EXPECT_EQ(f.handler->udpDials, 1);

  auto bad = NewClient(f.AddrText(), Auth{"u", "x"}).ListenUDP("udp", Lo());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), f.AddrText() + " handshake error: rejected username/password");
}

// Without a user too, a datagram is relayed only for an open ASSOCIATE that matches its source:
// a stranger's is dropped, and so is one whose request has ended.
TEST(ServerUDPTest, OnlyAnOpenAssociateIsRelayed) {
  UDPEcho echo;
  Fixture f;
  auto to = *ParseAddrToSocksAddr(echo.sock->LocalAddr());
  auto stranger = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  auto client = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  auto control = Associate(f, client->LocalAddr().port);
  ASSERT_FALSE(stranger->SendTo(*EncodeUDPPacket(to, Span("sneak")), f.server->Addr()));
  ASSERT_FALSE(client->SendTo(*EncodeUDPPacket(to, Span("hi")), f.server->Addr()));
  // Datagrams are handled in turn: the answer to the client means the stranger's was seen.
  EXPECT_TRUE(Answered(*client, base::Duration::Seconds(5)));
  EXPECT_FALSE(Answered(*stranger, base::Duration::Milliseconds(200)));
  EXPECT_EQ(f.handler->udpDials, 1);

  control->Close();
  for (int i = 0; i < 500 && f.server->Active() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(client->SendTo(*EncodeUDPPacket(to, Span("late")), f.server->Addr()));
  EXPECT_FALSE(Answered(*client, base::Duration::Milliseconds(300)));
}

// A datagram aimed at the relay itself, in any form that reaches it, is not relayed: nested
// headers would otherwise open one association per level.
TEST(ServerUDPTest, TheRelayItselfIsNoTarget) {
  UDPEcho echo;
  Fixture f;
  auto client = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  auto control = Associate(f, 0);
  const uint16_t port = f.server->Addr().port;
  for (const UDPAddr& self : {f.server->Addr(), UDPAddr{IP::V4(0, 0, 0, 0), port, {}},
                              UDPAddr{IP::V4(127, 1, 2, 3), port, {}}}) {
    Bytes d = *EncodeUDPPacket(*ParseAddrToSocksAddr(echo.sock->LocalAddr()), Span("deep"));
    for (int level = 0; level < 10; ++level) d = *EncodeUDPPacket(*ParseAddrToSocksAddr(self), d);
    ASSERT_FALSE(client->SendTo(d, f.server->Addr()));
  }
  ASSERT_FALSE(
      client->SendTo(*EncodeUDPPacket(*ParseAddrToSocksAddr(echo.sock->LocalAddr()), Span("x")),
                     f.server->Addr()));
  EXPECT_TRUE(Answered(*client, base::Duration::Seconds(5)));
  EXPECT_EQ(f.handler->udpDials, 1);
}

// Associations past the cap of one request, then past the cap in all, are refused; the ones
// open go on working.
TEST(ServerUDPTest, AssociationCaps) {
  UDPEcho echo;
  ServerOptions opt;
  opt.maxAssociationsPerClient = 2;
  opt.maxAssociations = 3;
  Fixture f(std::nullopt, opt);
  auto to = *ParseAddrToSocksAddr(echo.sock->LocalAddr());
  auto anyPort = Associate(f, 0);
  std::vector<std::unique_ptr<base::net::UDPSocket>> socks;
  for (int i = 0; i < 6; ++i) socks.push_back(Must(base::net::UDPSocket::Listen(Lo(), Clk())));
  auto exact4 = Associate(f, socks[4]->LocalAddr().port);
  auto exact5 = Associate(f, socks[5]->LocalAddr().port);
  // 0 and 1 under the any-port request; 2 and 3 past its cap; 4 the last of all; 5 past it
  const bool want[] = {true, true, false, false, true, false};
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(socks[i]->SendTo(*EncodeUDPPacket(to, Span("x")), f.server->Addr()));
    EXPECT_EQ(Answered(*socks[i],
                       want[i] ? base::Duration::Seconds(5) : base::Duration::Milliseconds(200)),
              want[i])
        << i;
  }
  EXPECT_EQ(f.handler->udpDials, 3);
  ASSERT_FALSE(socks[0]->SendTo(*EncodeUDPPacket(to, Span("again")), f.server->Addr()));
  EXPECT_TRUE(Answered(*socks[0], base::Duration::Seconds(5)));
}

// Whether the server ends `c` (end of stream) before the test's own 5 s deadline.
bool EndedByServer(base::net::Conn& c) {
  uint8_t b[64];
  for (;;) {
    auto r = c.Read(b, sizeof b);
    if (!r.ok()) return r.error().IsEOF() || !base::net::IsTimeout(r.error());
  }
}

// A connection that stalls in its handshake is closed at the deadline, and only so many may
// be in their handshake at once; a full exchange works after them.
TEST(ServerTest, HandshakeDeadlineAndCap) {
  ServerOptions opt;
  opt.handshakeTimeout = base::Duration::Milliseconds(300);
  {
    Fixture f(std::nullopt, opt);
    auto c = f.Raw();
    ASSERT_FALSE(c->Write(Span(std::string("\x05", 1))));
    EXPECT_TRUE(EndedByServer(*c));
  }
  opt.handshakeTimeout = base::Duration::Seconds(60);
  opt.maxHandshakes = 3;
  Fixture f(std::nullopt, opt);
  std::vector<std::unique_ptr<base::net::TCPConn>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(f.Raw());
  for (int i = 0; i < 500 && f.server->Active() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.server->Active(), 3);
  auto extra = f.Raw();
  EXPECT_TRUE(EndedByServer(*extra));
  stalled.clear();
  for (int i = 0; i < 500 && f.server->Active() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto ln = Must(base::net::TCPListener::Listen(Lo(), Clk()));
  auto c = f.Raw();
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(ln->Addr().port >> 8);
  req += static_cast<char>(ln->Addr().port & 0xff);
  ASSERT_FALSE(c->Write(Span(req)));
  auto accepted = ln->Accept();
  ASSERT_TRUE(accepted.ok());
  ASSERT_FALSE((*accepted)->Write(Span("pong")));
  (*accepted)->Close();
  EXPECT_EQ(ReadAll(*c).substr(12), "pong");
}

// A scripted server: reads what the client sends at each step, answers with the given bytes,
// then holds the connection until the client closes it.
struct FakeServer {
  explicit FakeServer(std::vector<std::pair<size_t, std::string>> script) {
    ln = Must(base::net::TCPListener::Listen(Lo(), Clk()));
    task = base::Task("fake", [this, script] {
      auto c = ln->Accept();
      if (!c.ok()) return;
      ConnReader r(**c);
      for (const auto& [n, reply] : script) {
        std::string in(n, '\0');
        if (r.ReadFull(reinterpret_cast<uint8_t*>(in.data()), n)) return;
        if ((*c)->Write(Span(reply))) return;
      }
      ReadAll(**c);
    });
  }
  ~FakeServer() {
    ln->Close();
    task.Join();
  }
  std::string AddrText() const { return ln->Addr().String(); }
  std::unique_ptr<base::net::TCPListener> ln;
  base::Task task;
};

TEST(ClientTest, RefusedReplies) {
  const std::string okReq(10, '\0');  // 05 03 00 + a type-1 address of 7 bytes
  const struct {
    std::vector<std::pair<size_t, std::string>> script;
    std::optional<Auth> auth;
    const char* want;  // after "<server> handshake error: ", or a whole text starting with '!'
  } cases[] = {
      {{{3, std::string("\x05\xff", 2)}}, std::nullopt, "SOCKS need auth"},
      {{{3, std::string("\x04\x00", 2)}}, std::nullopt, "SOCKS version error"},
      {{{3, std::string("\x05\x02", 2)}}, std::nullopt, "auth failed"},
      {{{3, std::string("\x05\x00", 2)}, {10, std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10)}},
       std::nullopt,
       "SOCKS error: 1"},
      {{{3, std::string("\x05\x00", 2)}, {10, std::string("\x05\x00\x00\x03\x01x\0\1", 8)}},
       std::nullopt,
       "!invalid UDP bind address"},
      {{}, Auth{std::string(256, 'u'), "p"}, "username or password longer than 255 bytes"},
      {{}, Auth{"u", std::string(256, 'p')}, "username or password longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    FakeServer fake(c.script);
    auto pc = NewClient(fake.AddrText(), c.auth).ListenUDP("udp", Lo());
    ASSERT_FALSE(pc.ok());
    const std::string want = c.want[0] == '!' ? std::string(c.want + 1)
                                              : fake.AddrText() + " handshake error: " + c.want;
    EXPECT_EQ(pc.error().Text(), want);
  }
}

// A relay that binds 0.0.0.0: datagrams go to the server's host at the given port, and only
// datagrams from that endpoint are taken.
TEST(ClientTest, UnspecifiedRelayAndForeignSenders) {
  auto relay = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  const uint16_t rp = relay->LocalAddr().port;
  std::string reply("\x05\x00\x00\x01\0\0\0\0", 8);
  reply += static_cast<char>(rp >> 8);
  reply += static_cast<char>(rp & 0xff);
  FakeServer fake({{3, std::string("\x05\x00", 2)}, {10, reply}});
  auto pc = NewClient("localhost:" + std::to_string(fake.ln->Addr().port), std::nullopt)
                .ListenUDP("udp", Lo());
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  EXPECT_EQ((*pc)->Relay(), relay->LocalAddr());
  ASSERT_FALSE((*pc)->WriteTo(Span("q"), Lo(53)));
  uint8_t b[128];
  UDPAddr from;
  relay->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
  auto n = relay->RecvFrom(b, sizeof b, from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(ServerHex(std::string(reinterpret_cast<char*>(b), *n)), "000000017f000001003571");

  auto stranger = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  Bytes fromTen = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53};
  Bytes payload(20, 'z');
  fromTen.insert(fromTen.end(), payload.begin(), payload.end());
  ASSERT_FALSE(stranger->SendTo(Bytes{0, 0, 0, 1, 6, 6, 6, 6, 0, 1, 'x'}, (*pc)->LocalAddr()));
  ASSERT_FALSE(relay->SendTo(Bytes{0, 0, 0, 1}, (*pc)->LocalAddr()));
  ASSERT_FALSE(relay->SendTo(fromTen, (*pc)->LocalAddr()));
  (*pc)->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
  EXPECT_EQ((*pc)->ReadFrom(b, sizeof b, from).error().Text(), "insufficient length of packet");
  auto got = (*pc)->ReadFrom(b, sizeof b, from);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 20u);
  EXPECT_EQ(from.String(), "10.0.0.1:53");
  EXPECT_EQ(b[0], 'z');
}

// When the server ends the control connection the association ends with it.
// A server that accepts and then says nothing: the client gives up at its timeout.
TEST(ClientTest, SilentServerTimesOut) {
  auto ln = Must(base::net::TCPListener::Listen(Lo(), Clk()));
  auto client = NewClient(ln->Addr().String(), std::nullopt);
  client.SetTimeout(base::Duration::Milliseconds(300));
  base::Latch returned;
  base::Result<std::unique_ptr<SocksPacketConn>> got = base::Error::New("not run");
  base::Task t("client", [&] {
    got = client.ListenUDP("udp", Lo());
    returned.Close();
  });
  const bool inTime = returned.WaitUntil(Clk().Now() + base::Duration::Seconds(10), Clk());
  ln->Close();  // ends a client still waiting, so the test stops either way
  t.Join();
  EXPECT_TRUE(inTime);
  EXPECT_FALSE(got.ok());
}

TEST(ClientTest, ServerCloseEndsTheAssociation) {
  auto relay = Must(base::net::UDPSocket::Listen(Lo(), Clk()));
  std::string reply("\x05\x00\x00\x01\x7f\0\0\x01\0\x01", 10);
  auto ln = Must(base::net::TCPListener::Listen(Lo(), Clk()));
  base::Task server("fake", [&] {
    auto c = ln->Accept();
    uint8_t b[16];
    ConnReader r(**c);
    r.ReadFull(b, 3);
    (*c)->Write(Span(std::string("\x05\x00", 2)));
    r.ReadFull(b, 10);
    (*c)->Write(Span(reply));
    (*c)->Close();
  });
  auto pc = NewClient(ln->Addr().String(), std::nullopt).ListenUDP("udp", Lo());
  ASSERT_TRUE(pc.ok());
  server.Join();
  uint8_t b[16];
  UDPAddr from;
  (*pc)->SetReadDeadline(Clk().Now() + base::Duration::Seconds(5));
  auto r = (*pc)->ReadFrom(b, sizeof b, from);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), base::net::kErrClosedText);
  EXPECT_TRUE((*pc)->WriteTo(Span("x"), Lo(9)));
}

}  // namespace
}  // namespace corvane::socks5
