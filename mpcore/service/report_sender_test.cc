#include "mpcore/service/report_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/latch.h"
#include "base/task.h"

namespace corvane::service {
namespace {

// Senders stuck on a slow collector: posting never waits, the queue is bounded, what does
// not fit is dropped and counted, and what was queued is still sent.
TEST(ReportSender, BoundedAndNonBlocking) {
  base::Latch release;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::mutex mu;
  std::set<std::string> sent;
  {
    ReportSender sender(
        [&](const std::string&, const std::string&, const std::string& msg) {
          int now = ++inFlight;
          int prev = maxInFlight.load();
          while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
          }
          release.Wait();
          --inFlight;
          std::lock_guard<std::mutex> l(mu);
          sent.insert(msg);
          return base::Error();
        },
        2, 3);
    auto post = sender.AsReportFunc();
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
      if (sender.Post("", "", "m" + std::to_string(i))) ++accepted;
    }
    // Two in the senders' hands at most, three queued: the rest is dropped.
    EXPECT_LE(accepted, 5);
    EXPECT_GE(accepted, 3);
    EXPECT_EQ(sender.Dropped(), static_cast<uint64_t>(20 - accepted));
    EXPECT_FALSE(post("", "", "late"));  // the callback never reports a failure
    release.Close();
  }
  EXPECT_LE(maxInFlight.load(), 2);
  EXPECT_GE(sent.size(), 3u);
  EXPECT_TRUE(sent.count("m0"));
}

TEST(ReportBody, KeysAndUtf8) {
  std::string body = ReportBody("sdk-0123456789abcdef", "bad \xff end",
                                base::WallTime::FromUnixNanos(1700000000123456789));
  EXPECT_EQ(body,
            "{\"topic\":\"sdk-0123456789abcdef\",\"host\":\"\",\"data\":[{\"timestamp\":"
            "1700000000123,\"message\":\"bad \xef\xbf\xbd end\"}]}");
  EXPECT_TRUE(nlohmann::json::accept(body));
}

// A collector that never answers in time: at shutdown, what is still queued past the grace is
// dropped and counted instead of waiting for each report's time-out in turn.
TEST(ReportSender, ShutdownDropsWhatIsQueuedPastTheGrace) {
  base::ManualClock clock;
  base::Latch entered, release;
  std::atomic<int> sent{0};
  auto sender = std::make_unique<ReportSender>(
      [&](const std::string&, const std::string&, const std::string&) {
        entered.Close();
        release.Wait();
        ++sent;
        return base::Error();
      },
      1, 20000, base::Duration::Seconds(2), clock);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(sender->Post("", "", "m" + std::to_string(i)));
  entered.Wait();  // the first report is in the sender's hands
  // The destructor waits for that report, so the object lives until `release`.
  ReportSender* live = sender.get();
  base::Task stop("stop", [&] { sender.reset(); });
  // Shutdown has begun once posting fails: the queue is closed.
  for (int i = 0; i < 10000 && live->Post("", "", "probe"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock.Advance(base::Duration::Seconds(3));
  release.Close();
  stop.Join();
  EXPECT_EQ(sent.load(), 1);
}

// At shutdown, a report that fails (a collector that does not answer) ends the draining at once:
// what is queued behind it is dropped rather than failed one time-out after another.
TEST(ReportSender, ShutdownStopsAtTheFirstFailure) {
  base::ManualClock clock;
  base::Latch entered, release;
  std::atomic<int> tried{0};
  auto sender = std::make_unique<ReportSender>(
      [&](const std::string&, const std::string&, const std::string&) {
        entered.Close();
        release.Wait();
        ++tried;
        return base::Error::New("timeout");
      },
      1, 20000, base::Duration::Seconds(10), clock);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(sender->Post("", "", "m" + std::to_string(i)));
  entered.Wait();
  ReportSender* live = sender.get();
  base::Task stop("stop", [&] { sender.reset(); });
  for (int i = 0; i < 10000 && live->Post("", "", "probe"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release.Close();  // the grace has not run out: the failure alone ends it
  stop.Join();
  EXPECT_EQ(tried.load(), 1);
}

}  // namespace
}  // namespace corvane::service
