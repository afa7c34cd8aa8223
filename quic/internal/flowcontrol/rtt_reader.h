// What flow control needs of a path's RTT estimate: its smoothed value. Flow control sits
// below the congestion layer, so it reads the estimate through this instead of the statistics
// type; the owner of both passes an RTTReaderOf over its statistics.
#pragma once

#include "base/time.h"

namespace quic::flowcontrol {

class RTTReader {
 public:
  virtual ~RTTReader() = default;
  // Zero while there is no estimate. May be called from any task holding flow control's lock.
  virtual base::Duration SmoothedRTT() const = 0;
};

// Reads SmoothedRTT() of any statistics object, which must outlive the reader.
template <class Stats>
class RTTReaderOf final : public RTTReader {
 public:
  explicit RTTReaderOf(const Stats* stats) : stats_(stats) {}
  base::Duration SmoothedRTT() const override { return stats_->SmoothedRTT(); }

 private:
  const Stats* stats_;
};

}  // namespace quic::flowcontrol
