// Builds a path's congestion controller from its configured name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/congestion/send_algorithm.h"

namespace quic::congestion {

// The configuration values the choice reads: the controller name and the path's outer
// window gain (the check-path setting), as the extended configuration gives them.
struct SendAlgorithmSettings {
  std::string congestionControl;
  double outerCwndGain = 0;
};

struct SendAlgorithmChoice {
  std::shared_ptr<SendAlgorithmWithDebugInfo> controller;
  // False for "none": the handler's send gate then ignores the window.
  bool congestionLimited = true;
};

// "cubic" builds Cubic; "bbr-normal" the lighter BBR; "bbr", "none", "" and any other name
// the default BBR. A ready-made controller (the path's OLIA sender) is used unchanged.
// `bytes_in_flight` is the handler's current bytes in flight (BBR); `random` feeds BBR's
// phase choice and defaults to a seeded-from-the-system generator.
SendAlgorithmChoice ChooseSendAlgorithm(const SendAlgorithmSettings& settings, base::Clock& clock,
                                        std::shared_ptr<RTTStats> rtt_stats,
                                        std::function<ByteCount()> bytes_in_flight,
                                        std::shared_ptr<SendAlgorithmWithDebugInfo> ready_made,
                                        std::function<uint64_t()> random = nullptr);

}  // namespace quic::congestion
