// At a steady pace of less than a batch per read, a socket reader that goes straight back to its
// blocking read wakes once per datagram, and so does the reader of the stream it feeds; on a slow
// link those wakes cost more than the datagram's work (at 50 Mbit/s, three context switches a
// datagram kept a third of a core busy). Holding the next read for a millisecond lets the
// datagrams of that millisecond come in one read, handled in one step with one wake for the
// stream's reader and one ACK. Only while datagrams have come closer than half the hold, so that
// at least two are expected: after a quiet spell the first datagram is read at once, and a
// sparse, interactive flow never waits. What it costs is at most the hold in delay, only beside
// traffic that keeps the link busy, whose own queue is far longer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace quic {

class ReadHold {
 public:
  static constexpr base::Duration kHold = base::Duration::Milliseconds(1);

  // A read that ended at `at` returned `got` datagrams of at most `batch`: the instant before
  // which the next read should not start, or the zero time for at once.
  base::Time After(base::Time at, size_t got, size_t batch);

  // The average time between datagrams, as the reads have seen it.
  base::Duration Spacing() const { return base::Duration::Nanoseconds(spacing_); }

 private:
  // A long silence counts as this much, so one does not keep the average high for long.
  static constexpr int64_t kMaxSpacing = 4 * kHold.Nanos();

  // Reads without a hold after two holds in a row that gathered one datagram each: doubled each
  // time, up to the most, and cleared by a hold that gathers more.
  static constexpr uint32_t kFirstBackoff = 16;
  static constexpr uint32_t kMaxBackoff = 1024;

  base::Time last_;
  int64_t spacing_ = kMaxSpacing;
  base::Time holdEnd_;  // the hold the last call asked for, if any
  uint32_t failedInRow_ = 0;
  uint32_t backoff_ = 0;
  uint32_t skip_ = 0;
};

}  // namespace quic
