/*
 * Prints one JSON progress line per interval from its own thread until stopped. Run waits on the
 * condition variable with a deadline and calls Line each time the deadline passes. Stop, also
 * called by the destructor, wakes and joins that thread and then prints the last line itself.
 */
#include "tools/mpq-client/progress_trace.h"

#include <nlohmann/json.hpp>

#include "tools/mpq-client/json_out.h"

namespace mpq {

ProgressTrace::ProgressTrace(std::chrono::milliseconds interval, Figures figures)
    : interval_(interval), figures_(std::move(figures)), thread_([this] { Run(); }) {}

ProgressTrace::~ProgressTrace() { Stop(); }

void ProgressTrace::Stop() {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    stop_ = true;
  }
  // The join comes before the last line, so the two threads never run Line at once.
  cv_.notify_all();
  thread_.join();
  Line();
}

void ProgressTrace::Line() {
  const auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& f : figures_()) {
    paths.push_back({{"id", f.pathID},
                     {"nic", f.nic},
                     {"state", f.state},
                     {"tx_bytes", f.sentBytes},
                     {"rx_bytes", f.rcvdBytes},
                     {"srtt_ms", static_cast<double>(f.smoothedRTT.Nanos()) / 1e6}});
  }
  PrintJson({{"progress", true},
             {"unix_ms", unixMs},
             {"received", received_.load(std::memory_order_relaxed)},
             {"paths", paths}});
}

void ProgressTrace::Run() {
  // Deadlines on a fixed grid, so a slow line does not stretch the intervals after it.
  auto next = std::chrono::steady_clock::now();
  std::unique_lock l(mu_);
  for (;;) {
    // With 100 ms intervals, a line that takes 30 ms is still followed by one at 200 ms, not 230.
    next += interval_;
    if (cv_.wait_until(l, next, [this] { return stop_; })) return;
    // Unlocked while printing, so Stop can set the flag without waiting for the output.
    l.unlock();
    Line();
    l.lock();
  }
}

}  // namespace mpq
