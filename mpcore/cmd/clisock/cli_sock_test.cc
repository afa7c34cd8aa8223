/*
 * Tests the command socket over real loopback connections. SockTestServer serves the client
 * dispatcher over a core with no instance and no metric server, and SockTestAsk dials it, sends
 * bytes and reads until the server closes. The tests cover how a line is ended, the length cap,
 * the read deadline and failures to listen.
 */
#include "mpcore/cmd/clisock/cli_sock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log_capture.h"
#include "base/net/tcp_conn.h"
#include "base/task.h"

namespace corvane::clisock {
namespace {

class SockTestCore final : public CliCore {
 public:
  // Null here and below, so stopSession answers "no instance created" and showConfig falls back to
  // the gateway list.
  std::shared_ptr<CliInstance> Instance() override { return nullptr; }
  std::shared_ptr<speedtest::MetricServer> MetricServer() override { return nullptr; }
  std::string GatewayList() override { return "gw:1"; }
  std::string MetricConfigText() override { return "cfg\n"; }
  int ProfilingPort() override { return 0; }
  void Go(const std::string&, std::function<void()>) override {}
};

// Starts serving when built and stops when destroyed. The serve task holds this, so the object
// must stay where it was created.
struct SockTestServer {
  std::unique_ptr<CliSock> sock;
  base::Task serve;
  explicit SockTestServer(CliLimits limits) {
    // Port 0 lets the system pick a free port; clients read the real one from Addr().
    auto at = base::net::UDPAddr::Parse("127.0.0.1:0");
    auto s = CliSock::Listen(*at, CliSock::ClientHandler(std::make_shared<SockTestCore>(), limits));
    EXPECT_TRUE(s.ok());
    sock = std::move(*s);
    serve = base::Spawn("cli-serve", [this] { sock->Serve(); });
  }
  ~SockTestServer() {
    // Close must come before Join: Serve returns once the socket is closed, so joining first would
    // wait for good.
    sock->Close();
    serve.Join();
  }
};

std::unique_ptr<base::net::TCPConn> SockTestDial(const CliSock& s) {
  auto c = base::net::TCPConn::Dial(s.Addr(), base::Duration::Seconds(5), base::SystemClock());
  // Longer than the server deadlines set here, so a server that fails to close makes the read fail
  // instead of hanging the test.
  EXPECT_TRUE(c.ok());
  (*c)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(10));
  return std::move(*c);
}

void SockTestWrite(base::net::Conn& c, const std::string& s) {
  // An Error is true when it holds one, so false here means the write succeeded.
  ASSERT_FALSE(c.Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
}

// Everything until the server closes; the error that ended it is dropped.
std::string SockTestReadAll(base::net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::string SockTestAsk(const CliSock& s, const std::string& bytes, bool closeWrite = false) {
  auto c = SockTestDial(s);
  SockTestWrite(*c, bytes);
  // Closes the sending side alone: the server sees the end of input while the reply can still be
  // read.
  if (closeWrite) (void)c->CloseWrite();
  return SockTestReadAll(*c);
}

TEST(CliSock, OneLinePerConnection) {
  SockTestServer srv({});
  EXPECT_EQ(SockTestAsk(*srv.sock, "showConfig\n"),
            "{\"ready\": false, \"GatewayList\": \"gw:1\"}");
  // The second line of a connection is never read.
  EXPECT_EQ(SockTestAsk(*srv.sock, "stopSession\nshowStackStats\n"), "no instance created\n");
  EXPECT_EQ(SockTestAsk(*srv.sock, "memStats\r\n"), "receive unknown module: memStats\r\n");
  // The end of input ends the line; an empty reply writes nothing and closes.
  EXPECT_EQ(SockTestAsk(*srv.sock, "dumpMetricCfg", true), "cfg\n");
  EXPECT_EQ(SockTestAsk(*srv.sock, "showStackStats\n"), "");
  EXPECT_EQ(SockTestAsk(*srv.sock, "", true), "receive unknown module: \n");
}

// A line past the cap closes its connection unanswered, and others are answered meanwhile.
TEST(CliSock, OverlongLineClosesWithoutRunning) {
  CliLimits limits;
  // The newline does not count: 1000 letters are still answered, 1001 are not.
  limits.maxLine = 1000;
  SockTestServer srv(limits);
  base::LogCapture cap;
  EXPECT_EQ(SockTestAsk(*srv.sock, std::string(1000, 'a') + "\n"),
            "receive unknown module: " + std::string(1000, 'a') + "\n");
  EXPECT_EQ(SockTestAsk(*srv.sock, std::string(1001, 'a') + "\n"), "");
  // Sends up to 320 * 64 KiB = 20 MiB without a newline on a second connection, while showConfig
  // is asked on another.
  auto big = SockTestDial(*srv.sock);
  std::atomic<bool> writerDone{false};
  base::Task writer = base::Spawn("cli-big", [&] {
    const std::string chunk(64 * 1024, 'x');
    // Bounded: the server closes after the cap, so a write fails well before the end.
    for (int i = 0; i < 320; i++) {
      if (big->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())))
        break;
    }
    writerDone = true;
  });
  EXPECT_EQ(SockTestAsk(*srv.sock, "showConfig\n"),
            "{\"ready\": false, \"GatewayList\": \"gw:1\"}");
  writer.Join();
  EXPECT_EQ(SockTestReadAll(*big), "");
  std::vector<std::string> errs;
  for (const auto& m : cap.Messages(base::LogLevel::kError)) {
    if (m.rfind("read string err", 0) == 0) errs.push_back(m);
  }
  // Two entries: one for the line of 1001 letters, one for the large writer. The showConfig client
  // and the line of exactly 1000 add none.
  EXPECT_EQ(errs, std::vector<std::string>(2, "read string err line longer than 1000 bytes"));
  // The content of the overlong line must not reach the log, whatever the level.
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("xxxx"), std::string::npos);
}

// A client that sends nothing is closed by the read deadline, not kept for good.
TEST(CliSock, SilentClientClosedAtDeadline) {
  CliLimits limits;
  limits.readTimeout = base::Duration::Milliseconds(200);
  SockTestServer srv(limits);
  base::LogCapture cap;
  auto idle = SockTestDial(*srv.sock);
  // An unfinished line: some bytes have arrived but no newline, so the 200 ms deadline is what
  // ends the read.
  SockTestWrite(*idle, "memSt");
  EXPECT_EQ(SockTestReadAll(*idle), "");
  auto errs = cap.Messages(base::LogLevel::kError);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rfind("read string err ", 0), 0u) << errs[0];
  EXPECT_EQ(cap.Messages(base::LogLevel::kInfo).size(), 1u);  // nothing but the error
}

TEST(StartCliSock, ListenFailureLogged) {
  base::LogCapture cap;
  // The address does not parse, so the call returns and can run on the test's own thread.
  StartCliSock(true, "not-an-ip", 1);
  EXPECT_EQ(cap.Messages()[0], "CLI socket listen on not-an-ip:1");
  ASSERT_EQ(cap.Messages(base::LogLevel::kError).size(), 1u);
  EXPECT_EQ(cap.Messages(base::LogLevel::kError)[0].rfind("cli socket listen err ", 0), 0u);

  auto at = base::net::UDPAddr::Parse("127.0.0.1:0");
  // Holds a port open so that the second StartCliSock finds it taken. Had it been able to listen,
  // the call would block in Serve.
  auto taken = base::net::TCPListener::Listen(*at, base::SystemClock());
  ASSERT_TRUE(taken.ok());
  cap.Clear();
  StartCliSock(true, "127.0.0.1", (*taken)->Addr().port);
  ASSERT_EQ(cap.Messages(base::LogLevel::kError).size(), 1u);
  EXPECT_EQ(cap.Messages(base::LogLevel::kError)[0].rfind("cli socket listen err ", 0), 0u);
}

}  // namespace
}  // namespace corvane::clisock
