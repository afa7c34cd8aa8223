/*
 * Checks that three waiting threads and one late caller all see whichever outcome was set first,
 * success or failure.
 */
#include "quic/handshake_outcome.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quic {
namespace {

TEST(HandshakeOutcomeTest, EveryWaiterGetsTheFirstOutcome) {
  for (bool fail : {false, true}) {
    HandshakeOutcome o;
    std::vector<std::string> got(3);
    std::vector<std::thread> ts;
    // The dot tells an empty error text from a slot never written. Each thread writes its own
    // element.
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = o.Wait().Text() + "."; });
    if (fail) o.Fail(base::Error::New("closed"));
    o.Complete();
    o.Fail(base::Error::New("later"));
    for (auto& t : ts) t.join();
    const std::string want = fail ? "closed." : ".";
    for (const auto& g : got) EXPECT_EQ(g, want);
    EXPECT_EQ(o.Wait().Text() + ".", want);  // and any later waiter
  }
}

}  // namespace
}  // namespace quic
