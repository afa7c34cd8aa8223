// How a session's handshake ended, for every task that waits on it: complete (no error) or
// the close error of a session that ended first. The first outcome stays.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "base/latch.h"

namespace quic {

class HandshakeOutcome {
 public:
  void Complete() { Set({}); }
  void Fail(base::Error err) { Set(std::move(err)); }
  // Blocks until there is an outcome.
  base::Error Wait() {
    done_.Wait();
    std::lock_guard l(mu_);
    return err_;
  }
  bool Done() const { return done_.IsClosed(); }
  base::Latch& Latch() { return done_; }

 private:
  void Set(base::Error err) {
    std::lock_guard l(mu_);
    if (done_.IsClosed()) return;
    err_ = std::move(err);
    done_.Close();
  }
  std::mutex mu_;
  base::Error err_;
  base::Latch done_;
};

}  // namespace quic
