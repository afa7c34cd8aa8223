// Waits for a condition another thread makes true. The loop is bounded, so a fault fails
// the assertion instead of hanging the test; yielding keeps it cheap under ThreadSanitizer.
#pragma once

#include <thread>

namespace quic::test_tools {

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 20000000; ++i) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

}  // namespace quic::test_tools
