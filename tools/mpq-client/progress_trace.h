// A per-interval trace of a running transfer: one JSON line per interval with the wall-clock
// time, the stream bytes received so far and each path's state and bytes. Scripts read the
// goodput gap of an outage and the moment a path changed state from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/path.h"

namespace mpq {

class ProgressTrace {
 public:
  using Figures = std::function<std::vector<quic::PathFigures>()>;
  ProgressTrace(std::chrono::milliseconds interval, Figures figures);
  ~ProgressTrace();
  ProgressTrace(const ProgressTrace&) = delete;
  ProgressTrace& operator=(const ProgressTrace&) = delete;

  std::atomic<uint64_t>& Received() { return received_; }
  // Prints a last line and ends the trace's thread; further calls do nothing.
  void Stop();

 private:
  void Line();
  void Run();

  const std::chrono::milliseconds interval_;
  const Figures figures_;
  std::atomic<uint64_t> received_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mpq
