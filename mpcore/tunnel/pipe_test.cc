#include "mpcore/tunnel/pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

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

// A connection that notes the largest read it was asked for.
class PipeTestReadSizes final : public base::net::ForwardingConn {
 public:
  explicit PipeTestReadSizes(base::net::Conn& c) : ForwardingConn(c) {}
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    size_t seen = largest.load();
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
    return Inner().Read(p, n);
  }
  std::atomic<size_t> largest{0};
};

std::mutex pipeTestLentMu;
std::vector<const uint8_t*> pipeTestLent, pipeTestReturned;

base::Bytes PipeTestTake() {
  base::Bytes b(40000);
  std::lock_guard<std::mutex> l(pipeTestLentMu);
  pipeTestLent.push_back(b.data());
  return b;
}

void PipeTestGiveBack(base::Bytes&& b) {
  std::lock_guard<std::mutex> l(pipeTestLentMu);
  pipeTestReturned.push_back(b.data());
}

// With lent buffers each direction takes one, reads up to its whole length, and gives the same
// buffer back once when it ends; without, reads stay at 20480 bytes.
TEST(PipeTest, LentBuffersAreUsedWholeAndGivenBack) {
  for (bool lend : {false, true}) {
    pipeTestLent.clear();
    pipeTestReturned.clear();
    Pair app = Connect(), srv = Connect();
    PipeTestReadSizes origin(*app.b), remote(*srv.a);
    PipeOptions opt;
    if (lend) {
      opt.takeBuffer = PipeTestTake;
      opt.giveBackBuffer = PipeTestGiveBack;
    }
    base::Task pipe("pipe", [&] { Pipe(origin, remote, opt); });
    const std::string big(300000, 'z');
    std::thread server([&] {
      EXPECT_FALSE(srv.b->Write(Span(big.c_str())));
      EXPECT_FALSE(srv.b->CloseWrite());
    });
    ASSERT_FALSE(app.a->Write(Span("request")));
    ASSERT_FALSE(app.a->CloseWrite());
    app.a->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(10));
    EXPECT_EQ(ReadAll(*app.a), big);
    srv.b->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(10));
    EXPECT_EQ(ReadAll(*srv.b), "request");
    server.join();
    pipe.Join();
    EXPECT_EQ(remote.largest.load(), lend ? 40000u : 20480u);
    EXPECT_EQ(origin.largest.load(), lend ? 40000u : 20480u);
    std::lock_guard<std::mutex> l(pipeTestLentMu);
    EXPECT_EQ(pipeTestLent.size(), lend ? 2u : 0u);
    auto sorted = [](std::vector<const uint8_t*> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(pipeTestReturned), sorted(pipeTestLent));
  }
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
