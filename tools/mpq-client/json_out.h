// JSON lines own standard output; the library's log lines go to standard error. Shared by
// mpq-client and mpq-gateway.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "quic/path.h"

namespace mpq {

inline FILE* JsonOut() {
  static FILE* out = [] {
    int fd = dup(1);
    dup2(2, 1);
    return fdopen(fd, "w");
  }();
  return out;
}

inline void PrintJson(const nlohmann::json& j) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fputs((j.dump() + "\n").c_str(), JsonOut());
  std::fflush(JsonOut());
}

// One line on standard error in a single write, so that log lines written by the library's
// threads at the same moment cannot land inside it.
inline void SayError(const std::string& tool, const std::string& text) {
  const std::string line = tool + ": " + text + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Each path's figures, for both tools' JSON lines.
inline nlohmann::json PathsJson(const std::vector<quic::PathFigures>& figures) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : figures) {
    out.push_back({{"id", f.pathID},
                   {"state", f.state},
                   {"nic", f.nic},
                   {"local", f.localAddr},
                   {"remote", f.remoteAddr},
                   {"tx_bytes", f.sentBytes},
                   {"tx_packets", f.sentPackets},
                   {"rx_bytes", f.rcvdBytes},
                   {"rx_packets", f.rcvdPackets},
                   {"srtt_ms", static_cast<double>(f.smoothedRTT.Nanos()) / 1e6}});
  }
  return out;
}

// Only each path's bytes (the gateway's session_closed line stays short).
inline nlohmann::json PathBytesJson(const std::vector<quic::PathFigures>& figures) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : figures) {
    out.push_back({{"id", f.pathID}, {"rx_bytes", f.rcvdBytes}, {"tx_bytes", f.sentBytes}});
  }
  return out;
}

}  // namespace mpq
