/*
 * Runs DetectPublicIP against small servers on loopback, each with its own socket and task, and
 * checks which answers are accepted. Sockets and clock are real, so the case without a usable
 * answer waits out the full time limit.
 */
#include "mpcore/register/public_ip.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/udp_socket.h"
#include "base/task.h"

namespace corvane::register_ {
namespace {

// A probe server on loopback that answers the first PING with `answer`.
struct FakePong {
  explicit FakePong(std::string answer) {
    auto s = base::net::UDPSocket::Listen(
        base::net::UDPAddr{base::net::IP::V4(127, 0, 0, 1), 0, {}}, base::SystemClock());
    sock = std::move(s).value();
    // Bounds the wait of a server that is never asked.
    sock->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(10));
    task = base::Task("pong", [this, answer] {
      uint8_t b[64];
      base::net::UDPAddr from;
      if (sock->RecvFrom(b, sizeof b, from).ok()) {
        sock->SendTo(base::ByteSpan(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                     from);
      }
    });
  }
  ~FakePong() {
    sock->Close();
    // The task reaches sock through this, so it must end before the members are destroyed.
    task.Join();
  }
  std::string Addr() const { return sock->LocalAddr().String(); }
  std::unique_ptr<base::net::UDPSocket> sock;
  base::Task task;
};

// Only an answer that is an ip:port becomes the public address.
TEST(PublicIPTest, OnlyAnAddressIsTaken) {
  // The first answer is no address, the second lacks a port, and the third carries text after a
  // TAB that must be cut off.
  FakePong junk1("<html>not found</html>"), junk2("10.0.0.1"), good("203.0.113.7:4500\tx");
  EXPECT_EQ(DetectPublicIP({junk1.Addr(), junk2.Addr(), good.Addr()}, base::SystemClock()),
            "203.0.113.7:4500");
  FakePong only("hello");
  EXPECT_EQ(DetectPublicIP({only.Addr()}, base::SystemClock()), "");
}

}  // namespace
}  // namespace corvane::register_
