/*
 * Tests the statistics line, the collection count and the page routes by direct calls, then the
 * server over loopback sockets. PProfTestExchange sends raw request text and reads until the
 * connection ends, which works because the server closes after one response. Listening on port 0
 * lets the system pick a free port, which Addr then reports.
 */
#include "mpcore/utils/pprof_server.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/net/tcp_conn.h"
#include "base/task.h"

namespace corvane::utils {
namespace {

TEST(RuntimeStatsLine, NothingBeforeFirstCollectionThenDeltas) {
  RuntimeStatsLine l;
  EXPECT_EQ(l.Next(5, {0, 0}), std::nullopt);
  // 3999 ns rounds down to 3us.
  EXPECT_EQ(l.Next(5, {2, 3999}), "[PProf] threads: 5, collections: 2, pause: 3us");
  // The same counts again give zero differences, and a thread count of 0 is raised to 1.
  EXPECT_EQ(l.Next(0, {2, 3999}), "[PProf] threads: 1, collections: 0, pause: 0us");
  // 6000 - 3999 = 2001 ns, which gives 2us.
  EXPECT_EQ(l.Next(7, {3, 6000}), "[PProf] threads: 7, collections: 1, pause: 2us");
}

TEST(FreeOSMem, CountsAsCollection) {
  // The counter is process-wide and other tests may have raised it, so only the difference is
  // checked.
  const CollectionCounts before = ReadCollectionCounts();
  base::LogCapture cap;
  FreeOSMem();
  EXPECT_EQ(cap.Messages(), std::vector<std::string>{"run freeOSMem"});
  EXPECT_EQ(ReadCollectionCounts().count, before.count + 1);
  EXPECT_GE(ProcessThreadCount(), 1);
}

TEST(PProfPage, Routes) {
  EXPECT_EQ(PProfPage("/debug/pprof/").status, 200);
  EXPECT_NE(PProfPage("/debug/pprof/").body.find("href=\"memstats\""), std::string::npos);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(PProfPage("/debug/pprof/memstats").body.rfind("Alloc: ", 0), 0u);
  EXPECT_NE(PProfPage("/debug/pprof/status").body.find("Threads:"), std::string::npos);
  EXPECT_EQ(PProfPage("/debug/pprof/threads").body.rfind("threads: ", 0), 0u);
  EXPECT_EQ(PProfPage("/debug/pprof").status, 301);
  EXPECT_EQ(PProfPage("/debug/pprof").location, "/debug/pprof/");
  EXPECT_EQ(PProfPage("/").status, 404);
  // Paths are compared as they stand, with no resolving of "..", so this matches no page.
  EXPECT_EQ(PProfPage("/debug/pprof/heap/../../etc").status, 404);
}

std::string PProfTestExchange(const base::net::UDPAddr& at, const std::string& req) {
  auto c = base::net::TCPConn::Dial(at, base::Duration::Seconds(5), base::SystemClock());
  EXPECT_TRUE(c.ok());
  (*c)->SetReadDeadline(base::SystemClock().Now() + base::Duration::Seconds(10));
  EXPECT_FALSE(
      (*c)->Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    // The end of the stream and a read error both end the exchange, so an empty result means that
    // no answer came.
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(PProfServer, AnswersAndRefusesOversizedHead) {
  auto s = PProfServer::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(s.ok());
  // Serve blocks and so needs its own task; it must return no error once Close is called.
  base::Task serve = base::Spawn("pprof-serve", [&] { EXPECT_FALSE((*s)->Serve()); });
  const auto at = (*s)->Addr();
  const std::string ok = PProfTestExchange(at, "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(PProfTestExchange(at, "POST /debug/pprof/ HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0),
            0u);
  EXPECT_EQ(PProfTestExchange(at, "nonsense\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // A head past the cap gets no answer: the connection just closes.
  EXPECT_EQ(PProfTestExchange(at, "GET /" + std::string(3 * PProfServer::kMaxHead, 'a')), "");
  (*s)->Close();
  // The task refers to `s`, so it has to end before `s` goes out of scope.
  serve.Join();
}

TEST(StartPProf, TakenPortLogged) {
  // Held open for the whole test so that StartPProf fails to bind and returns; with a free port it
  // would block in Serve.
  auto taken = base::net::TCPListener::Listen(*base::net::UDPAddr::Parse("127.0.0.1:0"),
                                              base::SystemClock());
  ASSERT_TRUE(taken.ok());
  const int port = (*taken)->Addr().port;
  base::LogCapture cap;
  StartPProf(port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto msgs = cap.Messages(base::LogLevel::kInfo);
  ASSERT_FALSE(msgs.empty());
  // Searched for rather than compared by position, because the statistics task started by
  // StartPProf may log its own line in between.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "profiling server on " + addr), msgs.end());
  const auto errs = cap.Messages(base::LogLevel::kError);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rfind("profiling server on " + addr + " err: ", 0), 0u) << errs[0];
}

}  // namespace
}  // namespace corvane::utils
