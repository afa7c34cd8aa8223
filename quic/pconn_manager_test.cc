/*
 * Runs the socket manager against the host's real network stack: opening sockets, finding an
 * address's interface, delivering datagrams to the handler and closing, plus the write-error
 * counting of ConnImpl. Each manager test calls Setup first and ends through the close channel or
 * Shutdown. Handlers run on reader tasks, so what they receive comes back to the test through a
 * channel or a mutex-guarded vector. Two tests compare the process's socket count before and after
 * a manager's life, so a socket left open fails them. The namespace test needs links named by the
 * environment and skips itself elsewhere.
 */
#include "quic/pconn_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/log_capture.h"
#include "quic/connection.h"

namespace quic {
namespace {

using base::net::IP;
using base::net::UDPAddr;

// Linux shows a socket's descriptor as a link to "socket:[inode]", so the link targets are enough
// to tell sockets from other files. Gives -1 when the directory cannot be opened.
int CountSocketFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char link[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator, so one byte of the buffer is held back for it. Entries that
    // are not links, such as "." and "..", fail here and are skipped.
    ssize_t len = ::readlink(path.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    link[len] = '\0';
    if (std::string(link).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ListenUDPTest, NetworkTexts) {
  struct Case {
    const char* network;
    const char* err;  // nullptr: opens
  } cases[] = {{"tcp4", "ListenUDP: tcp4 is not supported"},
               {"tcp", "ListenUDP: tcp is not supported"},
               {"udp", "pto udf"},
               {"udp6", "pto udf"},
               {"udp4", nullptr}};
  for (const auto& c : cases) {
    // Port 0 lets the kernel choose a free port; a successful open must then report the port
    // really bound, not the 0 asked for.
    auto s = ListenUDP(c.network, UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, 1, base::SystemClock());
    if (c.err == nullptr) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      EXPECT_NE((*s)->LocalAddr().port, 0);
      EXPECT_TRUE((*s)->LocalAddr().ip.Is4());
    } else {
      ASSERT_FALSE(s.ok()) << c.network;
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

TEST(GetIPInterfaceTest, KnownAndUnknown) {
  EXPECT_EQ(GetIPInterface(IP::V4(0, 0, 0, 0)), std::make_pair(std::string("default"),
                                                               std::string("default")));
  // 192.0.2.0/24 is documentation space: on no interface here.
  EXPECT_EQ(GetIPInterface(IP::V4(192, 0, 2, 77)).first, "unknown");
  auto ifaces = base::net::Interfaces();
  ASSERT_TRUE(ifaces.ok());
  for (const auto& i : *ifaces) {
    for (const auto& a : i.addrs) {
      // The manager opens sockets for IPv4 addresses only, so an interface's IPv6 addresses are
      // left out.
      if (!a.ip.Is4()) continue;
      // Either form of the address names its interface.
      EXPECT_EQ(GetIPInterface(a.ip).first, i.name);
      EXPECT_EQ(GetIPInterface(a.ip.To16()).second, i.name);
    }
  }
}

// The name "default" adds a second socket on the unspecified address with a port of its own, and
// the unknown name next to it does not make Setup fail.
TEST(PconnManagerTest, DefaultGivesAnAnySocketBesidesTheFirstAndCloseEndsReaders) {
  int before = CountSocketFds();
  {
    // Declared before the manager, so it is destroyed after it: the manager's destructor joins the
    // readers, whose handler still uses this channel. Two datagrams are sent in all, so 16 slots
    // keep TrySend from failing.
    base::Chan<ReceivedRawPacket> received(16);
    PconnManager m(protocol::PerspectiveClient, 0x1234, base::SystemClock(),
                   [&](std::span<ReceivedRawPacket> batch) {
                     for (ReceivedRawPacket& p : batch) EXPECT_TRUE(received.TrySend(std::move(p)));
                   });
    ASSERT_FALSE(m.Setup(nullptr, UDPAddr{}, {"default", "no-such-interface"}));
    // Opening a socket sends this signal. Waiting for it matters because the socket may be opened
    // on the manager task after Setup has returned, and the lists read below could still be empty.
    ASSERT_TRUE(m.ChangePaths().Recv().has_value());
    auto addrs = m.LocalAddrs();
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].ip.IsUnspecified());
    EXPECT_EQ(m.NetworkAddrs().count("default"), 1u);
    // The any socket is not counted here nor listed by LocalAddrs; PconnAny is the way to reach
    // it.
    EXPECT_EQ(m.OpenPconns(), 1u);
    ASSERT_NE(m.PconnAny(), nullptr);
    EXPECT_NE(m.PconnAny()->LocalAddr().port, addrs[0].port);

    // A datagram to either socket reaches the one handler with its sender and its socket.
    auto peer = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""},
                                             base::SystemClock());
    ASSERT_TRUE(peer.ok());
    for (uint16_t port : {m.PconnAny()->LocalAddr().port, addrs[0].port}) {
      const uint8_t msg[] = {1, 2, 3};
      ASSERT_FALSE((*peer)->SendTo(msg, UDPAddr{IP::V4(127, 0, 0, 1), port, ""}));
      // The deadline turns a lost datagram into a failure instead of a hang.
      auto p = received.RecvUntil(base::SystemClock().Now() + base::Duration::Seconds(10),
                                  base::SystemClock());
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->data.Data(), base::Bytes(msg, msg + 3));
      EXPECT_EQ(p->remoteAddr.port, (*peer)->LocalAddr().port);
      // Both sockets share one handler, so rcvPconn is what tells which of them took the datagram.
      EXPECT_EQ(p->rcvPconn->LocalAddr().port, port);
    }
    base::Time t0 = base::SystemClock().Now();
    // This only asks for the close; the latch tells when it is done, and the count of open sockets
    // is read after that. t0 is taken first so that the two seconds cover the request as well.
    m.CloseConns().TrySend(true);
    ASSERT_TRUE(m.Closed().WaitUntil(t0 + base::Duration::Seconds(2), base::SystemClock()));
    EXPECT_EQ(m.OpenPconns(), 0u);
  }
  // The peer, the received packets, which share ownership of their sockets, and the manager have
  // all left scope by now.
  EXPECT_EQ(CountSocketFds(), before);
}

// A named interface the host lacks is an error that names it, logged where a quiet tool still
// shows it (the sockets of the names that exist stay: see the test above).
TEST(PconnManagerTest, AMissingNamedInterfaceIsAnErrorNamingIt) {
  // In place before the manager starts, so that an error logged early by its task is caught too.
  base::LogCapture log(base::LogLevel::kError);
  PconnManager m(protocol::PerspectiveClient, 0x5678, base::SystemClock(),
                 [](std::span<ReceivedRawPacket>) {});
  // Setup itself succeeds; the missing names come out through CreatePconns and the log. "lo"
  // exists, so the text lists just the two names around it, in configured order.
  ASSERT_FALSE(m.Setup(nullptr, UDPAddr{}, {"nosuch0", "lo", "nosuch1"}));
  const std::string want = "no such network interface: \"nosuch0\", \"nosuch1\"";
  EXPECT_EQ(m.CreatePconns().Text(), want);
  bool logged = false;
  // The line may come from the manager task, so the log is polled for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !logged; ++i) {
    for (const std::string& msg : log.Messages(base::LogLevel::kError)) {
      logged = logged || msg.find(want) != std::string::npos;
    }
    if (!logged) ::usleep(10000);
  }
  EXPECT_TRUE(logged);
  m.Shutdown();
}

// The reader hands each read batch over itself, in arrival order.
TEST(PconnManagerTest, AHandlerGetsEveryDatagramInOrder) {
  // Guards `got`, which the reader task fills while the test thread polls its size. Both outlive
  // the manager, being declared before it.
  std::mutex mu;
  std::vector<uint8_t> got;
  PconnManager m(protocol::PerspectiveClient, 7, base::SystemClock(),
                 [&](std::span<ReceivedRawPacket> batch) {
                   std::lock_guard l(mu);
                   for (const ReceivedRawPacket& p : batch) got.push_back(p.data.Data().at(0));
                 });
  ASSERT_FALSE(m.Setup(nullptr, UDPAddr{}, {}));
  auto peer = base::net::UDPSocket::Listen(UDPAddr{IP::V4(127, 0, 0, 1), 0, ""},
                                           base::SystemClock());
  ASSERT_TRUE(peer.ok());
  const UDPAddr to{IP::V4(127, 0, 0, 1), m.PconnAny()->LocalAddr().port, ""};
  // Below 256, so the first byte of each datagram holds its index without wrapping and the order
  // can be checked by value.
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const uint8_t msg[] = {static_cast<uint8_t>(i), 9};
    ASSERT_FALSE((*peer)->SendTo(msg, to));
  }
  for (int i = 0; i < 500; ++i) {
    {
      // The inner block releases the lock before the sleep; otherwise the handler would be held up
      // for the whole wait.
      std::lock_guard l(mu);
      if (got.size() >= kCount) break;
    }
    ::usleep(10000);
  }
  // No handler call runs once Shutdown returns, so the vector is final and a datagram delivered
  // twice would show up as a size above 200.
  m.Shutdown();
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

// In the namespace harness (two veth links, see tests/netns): CLIENT_IF_<i> and
// CLIENT_ADDR_<i> name the links.
class PconnManagerNetns : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so Env is not called for links
  // that do not exist.
  void SetUp() override {
    if (std::getenv("CLIENT_IF_2") == nullptr) GTEST_SKIP() << "runs inside tests/netns";
  }
  // The variable must be set: getenv gives null for a missing one, and a std::string cannot be
  // built from null.
  static std::string Env(const std::string& k) { return std::getenv(k.c_str()); }
  // Reads the kernel's per-device count of sent packets; gives 0 when the file cannot be read.
  static uint64_t TxPackets(const std::string& dev) {
    std::ifstream f("/sys/class/net/" + dev + "/statistics/tx_packets");
    uint64_t n = 0;
    f >> n;
    return n;
  }
};

TEST_F(PconnManagerNetns, OneSocketPerAddressEachLeavingOnItsOwnLink) {
  std::string c1 = Env("CLIENT_IF_1"), c2 = Env("CLIENT_IF_2");
  int before = CountSocketFds();
  {
    PconnManager m(protocol::PerspectiveClient, 0xabc, base::SystemClock(),
                   [](std::span<ReceivedRawPacket>) {});
    // "lo" adds no socket, because its loopback address is not global unicast; two addresses are
    // expected from three names.
    ASSERT_FALSE(m.Setup(nullptr, UDPAddr{}, {c1, c2, "lo"}));
    // One signal per socket: both must have arrived before the address list is complete.
    ASSERT_TRUE(m.ChangePaths().Recv().has_value());
    ASSERT_TRUE(m.ChangePaths().Recv().has_value());
    std::set<std::string> ips;
    for (const auto& a : m.LocalAddrs()) ips.insert(a.ip.String());
    EXPECT_EQ(ips, (std::set<std::string>{Env("CLIENT_ADDR_1"), Env("CLIENT_ADDR_2")}));
    EXPECT_EQ(m.NetworkAddrs().size(), 2u);
    EXPECT_EQ(GetIPInterface(*IP::Parse(Env("CLIENT_ADDR_2"))).first, c2);

    // Each socket sends to the far end of the OTHER link: it must still leave on its own.
    for (int i = 1; i <= 2; ++i) {
      std::string own = Env("CLIENT_IF_" + std::to_string(i));
      // 3 - i swaps the links: 1 gives 2 and 2 gives 1.
      std::string other = Env("CLIENT_IF_" + std::to_string(3 - i));
      std::string local;
      // Pconn looks a socket up by its full address text, port included. The port was chosen at
      // bind time, so the text is taken from the entry with the matching IP.
      for (const auto& a : m.LocalAddrs()) {
        if (a.ip.String() == Env("CLIENT_ADDR_" + std::to_string(i))) local = a.String();
      }
      auto sock = m.Pconn(local);
      ASSERT_NE(sock, nullptr) << local;
      ConnImpl conn(sock, {UDPAddr{*IP::Parse(Env("GW_ADDR_" + std::to_string(3 - i))), 9, ""}});
      uint64_t ownBefore = TxPackets(own), otherBefore = TxPackets(other);
      const uint8_t msg[100] = {};
      for (int k = 0; k < 20; ++k) ASSERT_EQ(*conn.Write(msg), 100u);
      // Other traffic, such as address resolution, may add to the socket's own link, so 20 is a
      // lower bound. The other link must not move at all: one stray packet there fails the test.
      EXPECT_GE(TxPackets(own) - ownBefore, 20u) << own;
      EXPECT_EQ(TxPackets(other) - otherBefore, 0u) << other;
      EXPECT_EQ(conn.SendErrStats(), 0u);
    }
    base::Time t0 = base::SystemClock().Now();
    m.CloseConns().TrySend(true);
    ASSERT_TRUE(m.Closed().WaitUntil(t0 + base::kSecond, base::SystemClock()));
    std::printf("close-all took %.2f ms\n", (base::SystemClock().Now() - t0).SecondsF() * 1e3);
  }
  EXPECT_EQ(CountSocketFds(), before);
}

// A failed send comes back as a successful result of 0 bytes, so a caller sees the failure only in
// SendErrStats.
TEST(ConnImplTest, WriteErrorsAreCountedNotReturned) {
  auto s = ListenUDP("udp4", UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}, 1, base::SystemClock());
  ASSERT_TRUE(s.ok());
  // Port 0 cannot be sent to: every write fails the same way.
  ConnImpl conn(*s, {UDPAddr{IP::V4(127, 0, 0, 1), 0, ""}});
  const uint8_t msg[10] = {};
  for (int i = 0; i < 10; ++i) {
    auto n = conn.Write(msg);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_EQ(conn.SendErrStats(), 10u);
  // The same connection works again once its remote address can be sent to, and the address list
  // still holds one entry.
  conn.SetCurrentRemoteAddr(UDPAddr{IP::V4(127, 0, 0, 1), 9, ""});
  EXPECT_EQ(*conn.Write(msg), 10u);
  EXPECT_EQ(conn.RemoteAddr().port, 9);
  EXPECT_EQ(conn.RemoteAddrs().size(), 1u);
}

}  // namespace
}  // namespace quic
