// A deterministic discrete-event run of one connection over one or more simulated paths:
// the library's sent- and received-packet handlers and congestion controllers on a virtual
// clock, a reliable byte stream whose lost packets are retransmitted as the sent handler
// says, and invariant checks as it goes. Each path keeps one loss-recovery timer, clamped to
// 5-200 ms and re-armed after every event and firing, as a real path task does. The
// application keeps a send buffer full until the window ends; a sender that stalls leaves
// offered data undelivered. A competing single-path connection may share one bottleneck with
// the paths, to see what share of it the connection takes. Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace lrsim {

struct PathParams {
  double rate_mbps = 20;
  double rtt_ms = 50;
  double loss = 0;  // 0..1
};

struct SimConfig {
  std::string cc = "bbr";
  std::vector<PathParams> paths;  // at least one
  uint64_t queue_pkts = 100;
  double seconds = 30;
  uint64_t seed = 1;
  // Outages of every path, in seconds from the start, [start, end).
  std::vector<std::pair<double, double>> blackouts;
  // The handshake (or a ping reply) gives a real path its first RTT sample before any data.
  bool rtt_sample_before_data = true;
  double outer_gain = 0;  // 0: the library's default
  // Every path's forward direction, and the competitor's, crosses one bottleneck of the first
  // path's rate and queue_pkts; each path keeps its own delay and loss after it.
  bool shared_bottleneck = false;
  // A second, single-path connection over the first path's delay and loss with this
  // controller ("" for none), its own OLIA group when "olia".
  std::string competitor;
};

// Parses the arguments after "link".
base::Result<SimConfig> ParseLinkArgs(const std::vector<std::string>& args);

// Runs the simulation and returns the JSON summary (one line, keys in a fixed order).
std::string RunSimulation(const SimConfig& cfg);

}  // namespace lrsim
