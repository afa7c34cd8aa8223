#include "mpcore/service/report_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/latch.h"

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

}  // namespace
}  // namespace corvane::service
