#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "base/net/tcp_listener.h"
#include "base/net/udp_socket.h"

namespace base::net {
namespace {

UDPAddr Loopback(uint16_t port = 0) { return UDPAddr{IP::V4(127, 0, 0, 1), port, {}}; }

struct Pair {
  std::unique_ptr<TCPConn> client, server;
};

Pair Connect() {
  auto ln = TCPListener::Listen(Loopback(), SystemClock());
  EXPECT_TRUE(ln.ok()) << ln.error().Text();
  auto c = TCPConn::Dial((*ln)->Addr(), Duration::Seconds(5), SystemClock());
  EXPECT_TRUE(c.ok());
  auto s = (*ln)->Accept();
  EXPECT_TRUE(s.ok());
  return {std::move(*c), std::move(*s)};
}

TEST(TCPConnTest, HalfCloseCarriesTheOtherDirection) {
  Pair p = Connect();
  ASSERT_FALSE(p.client->Write(ByteSpan(reinterpret_cast<const uint8_t*>("ping"), 4)));
  ASSERT_FALSE(p.client->CloseWrite());
  uint8_t buf[16];
  std::string got;
  for (;;) {
    auto r = p.server->Read(buf, sizeof buf);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().IsEOF());
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_EQ(got, "ping");
  ASSERT_FALSE(p.server->Write(ByteSpan(reinterpret_cast<const uint8_t*>("pong"), 4)));
  auto r = p.client->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "pong");
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
}

// A blocked read ends when another task closes the connection or moves its deadline.
TEST(TCPConnTest, BlockedReadWakes) {
  for (int how = 0; how < 2; ++how) {
    Pair p = Connect();
    std::atomic<bool> done{false};
    Error err;
    std::thread reader([&] {
      uint8_t b[8];
      auto r = p.server->Read(b, sizeof b);
      err = r.error();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    if (how == 0) {
      p.server->Close();
    } else {
      p.server->SetReadDeadline(SystemClock().Now());
    }
    reader.join();
    if (how == 0) {
      EXPECT_EQ(err.Text(), kErrClosedText);
    } else {
      EXPECT_TRUE(IsTimeout(err)) << err.Text();
    }
  }
}

// Several calls blocked on one connection all wake on Close, and a thread that waited on one
// connection then waits on another still wakes.
TEST(TCPConnTest, EveryWaiterWakes) {
  Pair p = Connect();
  std::atomic<int> woken{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      uint8_t b[8];
      if (p.server->Read(b, sizeof b).error().Text() == kErrClosedText) ++woken;
    });
  }
  Pair q = Connect();
  Error second;
  std::atomic<bool> timedOut{false};
  std::thread reused([&] {
    uint8_t b[8];
    q.client->SetReadDeadline(SystemClock().Now() + Duration::Milliseconds(10));
    if (!IsTimeout(q.client->Read(b, sizeof b).error())) return;
    timedOut = true;
    q.client->SetReadDeadline(Time());
    second = q.server->Read(b, sizeof b).error();
  });
  // Closing before the time-out would end that read with EOF instead: wait for it (bounded).
  for (int i = 0; i < 500 && !timedOut.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.server->Close();
  q.server->Close();
  for (auto& t : readers) t.join();
  reused.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(second.Text(), kErrClosedText);
}

// A thread that cannot make its wake-up eventfd gets an error instead of a wait that Close
// could not end.
TEST(TCPConnTest, WaitWithoutWakeFdFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's runtime fails without descriptors of its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's runtime fails without descriptors of its own";
#endif
#endif
  Pair p = Connect();
  std::atomic<bool> started{false}, go{false};
  Error err;
  // Running before the limit comes down, and it has no eventfd of its own yet.
  std::thread fresh([&] {
    started = true;
    while (!go.load()) std::this_thread::yield();
    uint8_t b[8];
    err = p.server->Read(b, sizeof b).error();
  });
  while (!started.load()) std::this_thread::yield();
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below it is taken
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  go = true;
  fresh.join();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(err.Text(), "eventfd: Too many open files");
}

TEST(TCPConnTest, DialRefused) {
  auto ln = TCPListener::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(ln.ok());
  const UDPAddr at = (*ln)->Addr();
  (*ln)->Close();
  auto c = TCPConn::Dial(at, Duration::Seconds(5), SystemClock());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "connect: Connection refused");
}

TEST(TCPListenerTest, CloseWakesAccept) {
  auto ln = TCPListener::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(ln.ok());
  Error err;
  std::thread t([&] { err = (*ln)->Accept().error(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*ln)->Close();
  t.join();
  EXPECT_EQ(err.Text(), kErrClosedText);
}

TEST(UDPSocketTest, SendRecvDeadlineAndClose) {
  auto a = UDPSocket::Listen(Loopback(), SystemClock());
  auto b = UDPSocket::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE(
      (*a)->SendTo(ByteSpan(reinterpret_cast<const uint8_t*>("hi"), 2), (*b)->LocalAddr()));
  uint8_t buf[8];
  UDPAddr from;
  auto r = (*b)->RecvFrom(buf, sizeof buf, from);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(from, (*a)->LocalAddr());

  (*b)->SetReadDeadline(SystemClock().Now() + Duration::Milliseconds(10));
  EXPECT_TRUE(IsTimeout((*b)->RecvFrom(buf, sizeof buf, from).error()));
  (*b)->SetReadDeadline(Time());
  Error err;
  std::thread t([&] { err = (*b)->RecvFrom(buf, sizeof buf, from).error(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*b)->Close();
  t.join();
  EXPECT_EQ(err.Text(), kErrClosedText);
  EXPECT_EQ((*b)->SendTo(ByteSpan(buf, 1), (*a)->LocalAddr()).Text(), kErrClosedText);
}

// A batch longer than one system call's worth arrives whole and in order, to an IPv4 peer from
// both an IPv4 and a dual-stack socket; a closed socket fails the batch.
TEST(UDPSocketTest, SendBatchKeepsOrderAcrossCalls) {
  for (const UDPAddr& at : {Loopback(), UDPAddr{}}) {
    auto a = UDPSocket::Listen(at, SystemClock());
    auto b = UDPSocket::Listen(Loopback(), SystemClock());
    ASSERT_TRUE(a.ok() && b.ok());
    const size_t count = UDPSocket::kMaxBatch * 2 + 3;
    std::vector<std::vector<uint8_t>> data;
    std::vector<ByteSpan> spans;
    for (size_t i = 0; i < count; ++i) data.push_back(std::vector<uint8_t>(1 + i, uint8_t(i)));
    for (const auto& d : data) spans.emplace_back(d);
    auto sent = (*a)->SendBatch(spans, (*b)->LocalAddr());
    ASSERT_TRUE(sent.ok()) << sent.error().Text();
    ASSERT_EQ(*sent, count);
    for (size_t i = 0; i < count; ++i) {
      uint8_t buf[512];
      UDPAddr from;
      auto r = (*b)->RecvFrom(buf, sizeof buf, from);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(std::vector<uint8_t>(buf, buf + *r), data[i]) << i;
      EXPECT_EQ(from.port, (*a)->LocalAddr().port);
    }
    (*a)->Close();
    EXPECT_EQ((*a)->SendBatch(spans, (*b)->LocalAddr()).error().Text(), kErrClosedText);
  }
}

// Queued datagrams come out of one call per slot count, in order, with their senders; one longer
// than its slot shows its full length. A closed socket fails the read.
TEST(UDPSocketTest, RecvBatchTakesWhatIsQueued) {
  auto a = UDPSocket::Listen(Loopback(), SystemClock());
  auto b = UDPSocket::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<size_t> sizes = {1, 50, 100, 101, 7, 3000, 0, 99, 64, 65};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i], uint8_t(i + 1));
    ASSERT_FALSE((*a)->SendTo(d, (*b)->LocalAddr()));
  }
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(100));
  std::vector<UDPSocket::RecvSlot> slots(8);
  size_t seen = 0;
  while (seen < sizes.size()) {
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = {bufs[i].data(), bufs[i].size(), 0, {}};
    auto n = (*b)->RecvBatch(slots);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(*n, std::min<size_t>(slots.size(), sizes.size() - seen));
    for (size_t i = 0; i < *n; ++i, ++seen) {
      EXPECT_EQ(slots[i].len, sizes[seen]) << seen;
      EXPECT_EQ(slots[i].from, (*a)->LocalAddr());
      const size_t kept = std::min<size_t>(sizes[seen], 100);
      EXPECT_EQ(std::vector<uint8_t>(bufs[i].begin(), bufs[i].begin() + kept),
                std::vector<uint8_t>(kept, uint8_t(seen + 1)));
    }
  }
  (*b)->Close();
  EXPECT_EQ((*b)->RecvBatch(slots).error().Text(), kErrClosedText);
}

// A batch that left the queue empty makes the next call wait before it reads: what arrived in
// between is still there for it, however many came, and a socket closed meanwhile says so.
// A batch reader that waits inside the receive call still takes what is queued in one call,
// wakes for a datagram sent while it waits, keeps deadlines (RecvBatch and RecvFrom), sends
// without blocking, and is woken by Close with the closed error.
TEST(UDPSocketTest, RecvBatchWaitingInTheReceiveKeepsBatchesDeadlinesAndClose) {
  auto a = UDPSocket::Listen(Loopback(), SystemClock());
  auto b = UDPSocket::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*b)->WaitInRecv());
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(16));
  std::vector<UDPSocket::RecvSlot> slots(4);
  auto batch = [&] {
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = {bufs[i].data(), bufs[i].size(), 0, {}};
    return (*b)->RecvBatch(slots);
  };
  for (uint8_t k = 1; k <= 3; ++k) ASSERT_FALSE((*a)->SendTo(ByteSpan(&k, 1), (*b)->LocalAddr()));
  auto n = batch();
  ASSERT_TRUE(n.ok()) << n.error().Text();
  ASSERT_EQ(*n, 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(bufs[k][0], k + 1);

  Result<size_t> waited = size_t{0};
  std::thread t([&] { waited = batch(); });
  const uint8_t four = 4;
  ASSERT_FALSE((*a)->SendTo(ByteSpan(&four, 1), (*b)->LocalAddr()));
  t.join();
  ASSERT_TRUE(waited.ok()) << waited.error().Text();
  ASSERT_EQ(*waited, 1u);
  EXPECT_EQ(bufs[0][0], 4);

  (*b)->SetReadDeadline(SystemClock().Now() + Duration::Milliseconds(10));
  EXPECT_TRUE(IsTimeout(batch().error()));
  uint8_t one[1];
  UDPAddr from;
  EXPECT_TRUE(IsTimeout((*b)->RecvFrom(one, 1, from).error()));
  (*b)->SetReadDeadline(Time());
  EXPECT_FALSE((*b)->SendTo(ByteSpan(&four, 1), (*a)->LocalAddr()));
  EXPECT_TRUE((*a)->RecvFrom(one, 1, from).ok());

  Error err;
  std::thread blocked([&] { err = batch().error(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE((*b)->Close());
  blocked.join();
  EXPECT_EQ(err.Text(), kErrClosedText);
  EXPECT_EQ(batch().error().Text(), kErrClosedText);
}

TEST(UDPSocketTest, RecvBatchAfterAnEmptiedQueueTakesWhatCameSince) {
  auto a = UDPSocket::Listen(Loopback(), SystemClock());
  auto b = UDPSocket::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(16));
  std::vector<UDPSocket::RecvSlot> slots(4);
  auto batch = [&] {
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = {bufs[i].data(), bufs[i].size(), 0, {}};
    return (*b)->RecvBatch(slots);
  };
  const struct {
    size_t sent;  // queued before the call; each call before it emptied the queue
  } rounds[] = {{1}, {2}, {1}, {3}, {4}};
  uint8_t next = 1;
  for (const auto& r : rounds) {
    const uint8_t first = next;
    for (size_t k = 0; k < r.sent; ++k, ++next) {
      const uint8_t d[1] = {next};
      ASSERT_FALSE((*a)->SendTo(d, (*b)->LocalAddr()));
    }
    auto n = batch();
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_EQ(*n, r.sent);
    for (size_t k = 0; k < *n; ++k) EXPECT_EQ(bufs[k][0], first + k);
    if (r.sent == slots.size()) {
      // A full batch leaves the queue's state unknown; the next read finds it empty and waits.
      const uint8_t d[1] = {next++};
      ASSERT_FALSE((*a)->SendTo(d, (*b)->LocalAddr()));
      n = batch();
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 1u);
    }
  }
  (*b)->Close();
  EXPECT_EQ(batch().error().Text(), kErrClosedText);
}

// A dual-stack socket (no address) reaches an IPv4 peer and reports it in IPv4 form.
TEST(UDPSocketTest, DualStackReachesIPv4) {
  auto a = UDPSocket::Listen(UDPAddr{}, SystemClock());
  auto b = UDPSocket::Listen(Loopback(), SystemClock());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->SendTo(ByteSpan(reinterpret_cast<const uint8_t*>("x"), 1), (*b)->LocalAddr()));
  uint8_t buf[4];
  UDPAddr from;
  ASSERT_TRUE((*b)->RecvFrom(buf, sizeof buf, from).ok());
  EXPECT_EQ(from.port, (*a)->LocalAddr().port);
}

TEST(ResolverTest, Forms) {
  auto a = ResolveAddr("127.0.0.1:80");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->String(), "127.0.0.1:80");
  auto l = ResolveAddr("localhost:81");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->ip.IsLoopback());
  EXPECT_FALSE(ResolveAddr("127.0.0.1:x").ok());
  EXPECT_FALSE(ResolveAddr("127.0.0.1").ok());
}

}  // namespace
}  // namespace base::net
