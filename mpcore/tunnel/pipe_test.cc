#include "mpcore/tunnel/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/net/tcp_conn.h"
#include "base/net/tcp_listener.h"
#include "base/task.h"

namespace corvane::tunnel {
namespace {

using base::net::TCPConn;

struct Pair {
  std::unique_ptr<TCPConn> a, b;
};

Pair Connect() {
  auto& clk = base::SystemClock();
  auto ln = base::net::TCPListener::Listen({base::net::IP::V4(127, 0, 0, 1), 0, {}}, clk);
  auto c = TCPConn::Dial((*ln)->Addr(), base::Duration::Seconds(5), clk);
  auto s = (*ln)->Accept();
  return {std::move(*c), std::move(*s)};
}

std::string ReadAll(base::net::Conn& c) {
  std::string out;
  uint8_t b[256];
  for (;;) {
    auto r = c.Read(b, sizeof b);
    if (!r.ok()) return out;
    out.append(reinterpret_cast<char*>(b), *r);
  }
}

base::ByteSpan Span(const char* s) {
  return base::ByteSpan(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

// app <-> [origin | Pipe | remote] <-> server. The app half-closes after its request; the
// answer still arrives, and when the server never ends its side, the idle bound closes both.
TEST(PipeTest, HalfCloseThenIdleBound) {
  Pair app = Connect(), srv = Connect();
  PipeOptions opt;
  opt.idle = base::Duration::Milliseconds(200);
  base::Task pipe("pipe", [&] { Pipe(*app.b, *srv.a, opt); });
  ASSERT_FALSE(app.a->Write(Span("request")));
  ASSERT_FALSE(app.a->CloseWrite());
  srv.b->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
  EXPECT_EQ(ReadAll(*srv.b), "request");  // the end of the request came through
  ASSERT_FALSE(srv.b->Write(Span("answer")));
  app.a->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(*app.a), "answer");  // ends when the idle bound closes the relay
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(4));
  pipe.Join();
}

// The remote side ends first: the same holds the other way round.
TEST(PipeTest, RemoteEndsFirst) {
  Pair app = Connect(), srv = Connect();
  PipeOptions opt;
  opt.idle = base::Duration::Milliseconds(200);
  base::Task pipe("pipe", [&] { Pipe(*app.b, *srv.a, opt); });
  ASSERT_FALSE(srv.b->Write(Span("banner")));
  ASSERT_FALSE(srv.b->CloseWrite());
  app.a->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
  EXPECT_EQ(ReadAll(*app.a), "banner");
  ASSERT_FALSE(app.a->Write(Span("late")));
  srv.b->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(5));
  EXPECT_EQ(ReadAll(*srv.b), "late");
  pipe.Join();
}

// After the app's half-close the reply keeps flowing, slower than one idle time in all but in
// steps well inside it: every byte renews the bound, so the whole reply arrives.
TEST(PipeTest, IdleBoundMovesWithEveryByte) {
  Pair app = Connect(), srv = Connect();
  PipeOptions opt;
  opt.idle = base::Duration::Milliseconds(1500);
  base::Task pipe("pipe", [&] { Pipe(*app.b, *srv.a, opt); });
  ASSERT_FALSE(app.a->Write(Span("GET")));
  ASSERT_FALSE(app.a->CloseWrite());
  std::string want;
  base::Task server("server", [&] {
    for (int i = 0; i < 12; ++i) {
      const std::string chunk(1000, static_cast<char>('a' + i));
      want += chunk;
      if (srv.b->Write(
              base::ByteSpan(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()))) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    srv.b->CloseWrite();
  });
  app.a->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(30));
  const std::string got = ReadAll(*app.a);
  server.Join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  pipe.Join();
}

}  // namespace
}  // namespace corvane::tunnel
