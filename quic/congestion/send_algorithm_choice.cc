/*
 * Turns a configured name into a congestion controller and a flag saying whether the window limits
 * sending. A ready-made controller wins over the name; otherwise Cubic or one of two BBR setups is
 * built on the caller's shared RTT statistics.
 */
#include "quic/congestion/send_algorithm_choice.h"

#include <random>

#include "quic/congestion/bbr_sender.h"
#include "quic/congestion/cubic_sender.h"

namespace quic::congestion {

SendAlgorithmChoice ChooseSendAlgorithm(const SendAlgorithmSettings& settings, base::Clock& clock,
                                        std::shared_ptr<RTTStats> rtt_stats,
                                        std::function<ByteCount()> bytes_in_flight,
                                        std::shared_ptr<SendAlgorithmWithDebugInfo> ready_made,
                                        std::function<uint64_t()> random) {
  SendAlgorithmChoice out;
  const std::string& name = settings.congestionControl;
  // Set before the ready-made return, so "none" lifts the window limit for that controller too.
  out.congestionLimited = name != "none";
  if (ready_made) {
    out.controller = std::move(ready_made);
    return out;
  }
  const double g = settings.outerCwndGain;
  if (name == "cubic") {
    out.controller = NewCubicSender(clock, std::move(rtt_stats), false, 32, 2500, g);
    return out;
  }
  if (!random) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    // Copies of the function share one generator through the pointer. The shift clears the top
    // bit, so values also fit a signed 64-bit integer.
    random = [gen] { return (*gen)() >> 1; };
  }
  BbrConfig config;
  config.outerGain = g;
  if (name == "bbr-normal") {
    config.minCongestionWindow = 2920;
    config.probeBwCwndGain = 2.0;
    config.probeRttBasedOnBdp = false;
  }
  out.controller = NewBBRSender(clock, std::move(rtt_stats), config, std::move(bytes_in_flight),
                                std::move(random));
  return out;
}

}  // namespace quic::congestion
