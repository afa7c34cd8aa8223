#include "mpcore/proxy/handler.h"

#include <dirent.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "base/latch.h"
#include "base/log_capture.h"
#include "base/net/tcp_listener.h"
#include "base/net/udp_socket.h"
#include "mpcore/proxy/outbound_conn.h"
#include "mpcore/proxy/packet_conn.h"
#include "mpcore/proxy/proxy_protocol_header.h"
#include "mpcore/proxy/proxy_test_conns.h"

namespace corvane::proxy {
namespace {

base::Clock& HandlerTestClock() { return base::SystemClock(); }

// A TCP echo on loopback that serves one connection per accept until closed.
class HandlerTestTCPEcho {
 public:
  HandlerTestTCPEcho() {
    ln_ = base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"),
                                         HandlerTestClock())
              .value();
    task_ = base::Spawn("tcp-echo", [this] {
      std::vector<std::thread> ts;
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) break;
        ts.emplace_back([c = std::shared_ptr<base::net::TCPConn>(std::move(*c))] {
          uint8_t b[4096];
          for (;;) {
            auto n = c->Read(b, sizeof b);
            if (!n.ok() || c->Write(base::ByteSpan(b, *n))) break;
          }
          c->Close();
        });
      }
      for (auto& t : ts) t.join();
    });
  }
  ~HandlerTestTCPEcho() {
    ln_->Close();
    task_.Join();
  }
  base::net::UDPAddr Addr() const { return ln_->Addr(); }

 private:
  std::unique_ptr<base::net::TCPListener> ln_;
  base::Task task_;
};

class HandlerTestUDPEcho {
 public:
  HandlerTestUDPEcho() {
    sock_ =
        base::net::UDPSocket::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"), HandlerTestClock())
            .value();
    task_ = base::Spawn("udp-echo", [this] {
      uint8_t b[65536];
      for (;;) {
        base::net::UDPAddr from;
        auto n = sock_->RecvFrom(b, sizeof b, from);
        if (!n.ok()) break;
        (void)sock_->SendTo(base::ByteSpan(b, *n), from);
      }
    });
  }
  ~HandlerTestUDPEcho() {
    sock_->Close();
    task_.Join();
  }
  base::net::UDPAddr Addr() const { return sock_->LocalAddr(); }

 private:
  std::unique_ptr<base::net::UDPSocket> sock_;
  base::Task task_;
};

// Counts dials and refuses them all.
class HandlerTestNoDial final : public plugin::Proxies {
 public:
  base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view, std::string_view) override {
    ++dials;
    return base::Error::New("no dial");
  }
  int GetProxyType() const override { return 0; }
  base::Result<std::unique_ptr<base::net::PacketConn>> ListenUDP(
      std::string_view, const base::net::UDPAddr&) override {
    ++dials;
    return base::Error::New("no listen");
  }
  std::atomic<int> dials{0};
};

size_t HandlerTestDirEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

size_t HandlerTestOpenFds() { return HandlerTestDirEntries("/proc/self/fd"); }

size_t HandlerTestThreads() { return HandlerTestDirEntries("/proc/self/task"); }

// A thread that was joined may stay listed for a moment after, so the count is read again (a
// bounded number of times) until it is back at `want` or less.
size_t HandlerTestThreadsBackTo(size_t want) {
  size_t n = HandlerTestThreads();
  for (int i = 0; i < 200 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = HandlerTestThreads();
  }
  return n;
}

TEST(HandlerTest, TCPFlowRelaysAndItsRecordLeavesWhenItEnds) {
  HandlerTestTCPEcho echo;
  ConnTrackTable table;
  HandlerEnv env;
  env.table = &table;
  std::string reported;
  env.report = [&](uint64_t, const std::string& proto, const base::net::UDPAddr&,
                   const base::net::UDPAddr& dst,
                   const std::string&) { reported = proto + " " + dst.String(); };
  auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 0xabc, kConnTypeStream, 7, env);
  });
  auto d = DialConn(std::move(client), echo.Addr());
  ASSERT_FALSE(d.err);
  base::Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  std::thread w([&] { EXPECT_FALSE(d.conn->Write(data)); });
  base::Bytes got;
  uint8_t b[8192];
  while (got.size() < data.size()) {
    auto n = d.conn->Read(b, sizeof b);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    got.insert(got.end(), b, b + *n);
  }
  w.join();
  EXPECT_EQ(got, data);
  // The relay counts a write once it has returned, which can be after the client has read its
  // bytes: the live record is read again (within a bound) until the last count is in.
  std::string dump = table.Dump();
  for (int i = 0; i < 5000 && dump.find("rx=100000 tx=100000") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dump = table.Dump();
  }
  EXPECT_NE(dump.find("session abc\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("conn=7 type=0 proto=tcp"), std::string::npos) << dump;
  EXPECT_NE(dump.find("dst=" + echo.Addr().String() + " status=0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("rx=100000 tx=100000"), std::string::npos) << dump;
  d.conn->Close();
  h.Join();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(reported, "tcp " + echo.Addr().String());
}

// Each flow's first bytes are sniffed on the relay's reusable threads, never on a thread made
// for the flow, and flow after flow the host is still reported.
TEST(HandlerTest, FirstBytesAreSniffedOnReusableThreads) {
  HandlerTestTCPEcho echo;
  ConnTrackTable table;
  HandlerEnv env;
  env.table = &table;
  std::mutex mu;
  std::vector<std::string> hosts, threadNames;
  env.report = [&](uint64_t, const std::string&, const base::net::UDPAddr&,
                   const base::net::UDPAddr&, const std::string& host) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> l(mu);
    hosts.push_back(host);
    threadNames.push_back(name);
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: Sniffed.Example:8080\r\n\r\n";
  auto flow = [&](int i) {
    auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
    base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
      HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream,
                 static_cast<uint32_t>(i), env);
    });
    auto d = DialConn(std::move(client), echo.Addr());
    ASSERT_FALSE(d.err);
    ASSERT_FALSE(d.conn->Write(base::ByteSpan(
        reinterpret_cast<const uint8_t*>(request.data()), request.size())));
    size_t got = 0;
    uint8_t b[256];
    while (got < request.size()) {
      auto n = d.conn->Read(b, sizeof b);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      got += *n;
    }
    d.conn->Close();
    h.Join();
  };
  for (int i = 0; i < 50; ++i) flow(i);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(hosts.size(), 50u);
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i], "sniffed.example") << i;
    EXPECT_EQ(threadNames[i], "conn") << i;
  }
  EXPECT_EQ(table.Size(), 0u);
}

// A target that speaks first (a banner) reaches a client that has sent nothing yet.
TEST(HandlerTest, TargetThatSpeaksFirst) {
  auto ln =
      base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"), HandlerTestClock());
  ASSERT_TRUE(ln.ok());
  base::Task server = base::Spawn("banner", [&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    (void)(*c)->Write(base::Bytes{'h', 'i'});
    (*c)->Close();
  });
  HandlerEnv env;
  auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream, 1, env);
  });
  auto d = DialConn(std::move(client), (*ln)->Addr());
  ASSERT_FALSE(d.err);
  uint8_t b[4];
  auto n = d.conn->Read(b, sizeof b);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "hi");
  d.conn->Close();
  h.Join();
  server.Join();
}

TEST(HandlerTest, BlockedTargetIsRefusedBeforeAnyDial) {
  SetBlockPrivateAddr(true);
  HandlerTestNoDial proxies;
  HandlerEnv env;
  env.proxies = &proxies;
  auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream, 1, env);
  });
  auto d = DialConn(std::move(client), *base::net::UDPAddr::Parse("10.0.0.1:80"));
  ASSERT_FALSE(d.err);
  uint8_t b[16];
  auto n = d.conn->Read(b, sizeof b);
  EXPECT_FALSE(n.ok());  // the stream is closed (reset: the rest of the header was not read)
  h.Join();
  EXPECT_EQ(proxies.dials.load(), 0);
}

TEST(HandlerTest, UnreachableTargetClosesTheStream) {
  HandlerTestNoDial proxies;
  HandlerEnv env;
  env.proxies = &proxies;
  auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream, 1, env);
  });
  auto d = DialConn(std::move(client), *base::net::UDPAddr::Parse("203.0.113.5:80"));
  uint8_t b[16];
  EXPECT_TRUE(d.conn->Read(b, sizeof b).error().IsEOF());
  h.Join();
  EXPECT_EQ(proxies.dials.load(), 1);
}

std::shared_ptr<const Session> HandlerTestSession(bool ppv2, bool toa, const char* realAddr) {
  auto s = std::make_shared<Session>();
  s->PPv2 = ppv2;
  s->TOA = toa;
  if (*realAddr) s->RealAddr = *base::net::UDPAddr::Parse(realAddr);
  return s;
}

bool HandlerTestLogged(const base::LogCapture& cap, base::LogLevel level, const std::string& msg) {
  for (const auto& m : cap.Messages(level)) {
    if (m == msg) return true;
  }
  return false;
}

// Reads exactly n bytes (or fewer at the end).
base::Bytes HandlerTestReadN(base::net::Conn& c, size_t n) {
  base::Bytes got(n);
  size_t have = 0;
  while (have < n) {
    auto r = c.Read(got.data() + have, n - have);
    if (!r.ok()) break;
    have += *r;
  }
  got.resize(have);
  return got;
}

// The header reaches the target first, before the client has sent anything: a target that
// waits for it before it speaks is not left waiting for a client that waits for the target.
TEST(HandlerTest, ProxyProtocolHeaderGoesFirst) {
  auto ln =
      base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"), HandlerTestClock());
  ASSERT_TRUE(ln.ok());
  base::Bytes header, rest;
  base::Task server = base::Spawn("ppv2-target", [&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    header = HandlerTestReadN(**c, 28);
    (void)(*c)->Write(base::Bytes{'g', 'o'});
    rest = HandlerTestReadN(**c, 5);
    (*c)->Close();
  });
  HandlerEnv env;
  auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream, 1, env,
               HandlerTestSession(true, false, "203.0.113.7:40001"));
  });
  auto d = DialConn(std::move(client), (*ln)->Addr());
  ASSERT_FALSE(d.err);
  EXPECT_EQ(HandlerTestReadN(*d.conn, 2), (base::Bytes{'g', 'o'}));
  ASSERT_FALSE(d.conn->Write(base::Bytes{'h', 'e', 'l', 'l', 'o'}));
  uint8_t b[4];
  EXPECT_TRUE(d.conn->Read(b, sizeof b).error().IsEOF());
  d.conn->Close();
  h.Join();
  server.Join();
  EXPECT_EQ(header,
            *ProxyProtocolV2Header(*base::net::UDPAddr::Parse("203.0.113.7:40001"), (*ln)->Addr()));
  EXPECT_EQ(rest, (base::Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// What the session record asks and the gateway cannot do: the target is not dialled, only the
// stream is closed, and the reason is logged.
TEST(HandlerTest, RefusedBySessionOptions) {
  struct Case {
    bool ppv2, toa;
    const char* realAddr;
    const char* target;
    base::LogLevel level;
    std::string log;
  } cases[] = {
      {false, true, "203.0.113.7:1", "203.0.113.5:80", base::LogLevel::kWarning,
       "[TCP] create target connection error: TOA (TCP Option Address) is not supported on "
       "Windows platform"},
      {true, true, "203.0.113.7:1", "203.0.113.5:80", base::LogLevel::kWarning,
       "[TCP] create target connection error: TOA (TCP Option Address) is not supported on "
       "Windows platform"},
      {true, false, "", "203.0.113.5:80", base::LogLevel::kError,
       "[TCP] proxy protocol header: the client's real address is missing"},
      {true, false, "[2001:db8::7]:9", "203.0.113.5:80", base::LogLevel::kError,
       "[TCP] proxy protocol header: TCP over IPv4 only, real address [2001:db8::7]:9, target "
       "203.0.113.5:80"},
      {true, false, "203.0.113.7:9", "[2001:db8::1]:80", base::LogLevel::kError,
       "[TCP] proxy protocol header: TCP over IPv4 only, real address 203.0.113.7:9, target "
       "[2001:db8::1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    base::LogCapture cap(base::LogLevel::kWarning);
    HandlerTestNoDial proxies;
    HandlerEnv env;
    env.proxies = &proxies;
    auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
    base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
      HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream, 1, env,
                 HandlerTestSession(c.ppv2, c.toa, c.realAddr));
    });
    auto d = DialConn(std::move(client), *base::net::UDPAddr::Parse(c.target));
    uint8_t b[16];
    EXPECT_TRUE(d.conn->Read(b, sizeof b).error().IsEOF());
    h.Join();
    EXPECT_EQ(proxies.dials.load(), 0);
    EXPECT_TRUE(HandlerTestLogged(cap, c.level, c.log));
  }
}

void HandlerTestUDPExchange(bool datagram) {
  HandlerTestUDPEcho echo;
  ConnTrackTable table;
  HandlerEnv env;
  env.table = &table;
  // The first datagram is reported from the client-to-target task, which runs on one of the
  // relay's reusable threads.
  std::string reporter;
  env.report = [&](uint64_t, const std::string&, const base::net::UDPAddr&,
                   const base::net::UDPAddr&, const std::string&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    reporter = name;
  };
  auto [client, gw] = testing::ConnPair(datagram, HandlerTestClock());
  int ct = datagram ? kConnTypeDatagram : kConnTypeStream;
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 2, ct, 3, env);
  });
  auto pc = DialPacket(echo.Addr(), std::move(client), ct, HandlerTestClock());
  std::vector<uint8_t> buf(kMaxUDPPayload);
  for (int i = 0; i < 20; ++i) {
    base::Bytes p(static_cast<size_t>(1 + i * 500), static_cast<uint8_t>(i));
    ASSERT_FALSE(pc->WriteTo(p, echo.Addr()));
    base::net::UDPAddr from;
    auto n = pc->ReadFrom(buf.data(), buf.size(), from);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, p.size());
    EXPECT_TRUE(from.Equal(echo.Addr())) << from.String();
  }
  EXPECT_NE(table.Dump().find("proto=udp"), std::string::npos);
  EXPECT_NE(table.Dump().find("dst=" + echo.Addr().String()), std::string::npos);
  pc->Close();
  h.Join();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(reporter, "conn");
}

TEST(HandlerTest, FramedUDPOverAStream) { HandlerTestUDPExchange(false); }
TEST(HandlerTest, FramedUDPOverADatagramFlow) { HandlerTestUDPExchange(true); }

// When the client's side ends, the relay ends with it rather than after its idle time: the
// direction that ends first cuts the other's read short, and that other's own deadline renewal
// must not undo the cut. The race is narrow, so many short flows run. (A relay that waits out
// its idle time fails the round after half of it, and ends by itself after the other half.)
TEST(HandlerTest, UDPRelayEndsWithTheClientNotAfterItsIdleTime) {
  HandlerTestUDPEcho echo;
  HandlerEnv env;
  env.udpIdle = base::Duration::Seconds(40);
  for (int round = 0; round < 200; ++round) {
    const bool datagram = round % 2 == 1;
    const int ct = datagram ? kConnTypeDatagram : kConnTypeStream;
    auto [client, gw] = testing::ConnPair(datagram, HandlerTestClock());
    base::Latch ended;
    base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
      HandleConn(std::unique_ptr<base::net::Conn>(raw), 2, ct, 3, env);
      ended.Close();
    });
    auto pc = DialPacket(echo.Addr(), std::move(client), ct, HandlerTestClock());
    std::vector<uint8_t> buf(kMaxUDPPayload);
    ASSERT_FALSE(pc->WriteTo(base::Bytes{1, 2, 3}, echo.Addr()));
    base::net::UDPAddr from;
    ASSERT_TRUE(pc->ReadFrom(buf.data(), buf.size(), from).ok());
    pc->Close();
    const bool done =
        ended.WaitUntil(HandlerTestClock().Now() + base::Duration::Seconds(20), HandlerTestClock());
    ASSERT_TRUE(done) << "round " << round << ": the relay outlived its client";
    h.Join();
  }
}

TEST(HandlerTest, ControlStreamsGoToTheControlHandler) {
  HandlerEnv env;
  std::string got;
  env.control = [&](std::unique_ptr<InboundConn> c) {
    uint8_t b[4];
    auto n = c->Read(b, 4);
    if (n.ok()) got.assign(reinterpret_cast<char*>(b), *n);
    c->Close();
  };
  auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
  base::Task h = base::Spawn("handler", [&, raw = gw.release()] {
    HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream, 1, env);
  });
  auto c = DialControl(std::move(client));
  ASSERT_FALSE(c->Write(base::Bytes{'p', 'i', 'n', 'g'}));
  h.Join();
  EXPECT_EQ(got, "ping");
}

// Bad headers close only their stream and leak nothing: descriptors and threads are back where
// they were.
TEST(HandlerTest, ThousandBadStreamsLeakNothing) {
  HandlerTestNoDial proxies;
  HandlerEnv env;
  env.proxies = &proxies;
  const char* bad[] = {"01", "000103", "0001010a000001", "000101c000", "00010420", ""};
  auto badStream = [&](int i) {
    auto [client, gw] = testing::ConnPair(false, HandlerTestClock());
    base::Bytes b;
    ASSERT_TRUE(base::HexDecode(bad[i % 6], b));
    if (!b.empty()) {
      ASSERT_FALSE(client->Write(b));
    }
    client->CloseWrite();
    // On a task of its own, as the gateway runs each stream.
    base::Task h = base::Spawn("bad-stream", [&, raw = gw.release()] {
      HandleConn(std::unique_ptr<base::net::Conn>(raw), 1, kConnTypeStream,
                 static_cast<uint32_t>(i), env);
    });
    h.Join();
    uint8_t r[4];
    EXPECT_TRUE(client->Read(r, sizeof r).error().IsEOF());
  };
  // The first thread a process makes may start a thread of the runtime's own (ThreadSanitizer's
  // background thread): the counts are taken after one stream.
  badStream(0);
  size_t before = HandlerTestOpenFds();
  size_t threadsBefore = HandlerTestThreads();
  for (int i = 1; i <= 1000; ++i) badStream(i);
  EXPECT_EQ(HandlerTestOpenFds(), before);
  EXPECT_EQ(HandlerTestThreadsBackTo(threadsBefore), threadsBefore);
  EXPECT_EQ(proxies.dials.load(), 0);
}

}  // namespace
}  // namespace corvane::proxy
