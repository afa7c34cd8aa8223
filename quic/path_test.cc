#include "quic/path.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(PathTimerTest, EarliestSetDeadlineClampedToFiveAndTwoHundredMilliseconds) {
  const base::Time now = base::Time::FromNanos(1'000'000'000);
  auto ms = [](int64_t n) { return base::Duration::Milliseconds(n); };
  const base::Time zero;
  struct Case {
    const char* name;
    base::Time idle, ack, loss;
    base::Duration want;
  };
  const Case cases[] = {
      {"idle only, far ahead: 200 ms", now + ms(10000), zero, zero, ms(200)},
      {"idle 50 ms", now + ms(50), zero, zero, ms(50)},
      {"ack earlier", now + ms(50), now + ms(20), zero, ms(20)},
      {"loss earliest", now + ms(50), now + ms(20), now + ms(10), ms(10)},
      {"1 ms ahead: 5 ms", now + ms(1), zero, zero, ms(5)},
      {"in the past: 5 ms", now + ms(-30), zero, zero, ms(5)},
      {"exactly 5 ms", now + ms(5), zero, zero, ms(5)},
      {"exactly 200 ms", now + ms(200), zero, zero, ms(200)},
      {"unset alarms are not taken", now + ms(70), zero, zero, ms(70)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathTimerDeadline(now, c.idle, c.ack, c.loss) - now, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quic
