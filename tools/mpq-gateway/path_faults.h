// Scripted path faults of the test gateway: PATHS frames with chosen RTTs, probes left
// unanswered on one path, CLOSE_PATH for a path after a delay, and ADD_ADDRESS frames.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "quic/session.h"

namespace mpq {

// One PATHS frame to send: its RTTs and, when given, its own time after the session started.
struct PathsReport {
  std::vector<std::pair<quic::protocol::PathID, base::Duration>> rtts;
  std::optional<base::Duration> after;
};

struct PathFaults {
  // --report-paths ID=RTT,...[@DUR] (repeatable): a PATHS frame with these RTTs, DUR or
  // --report-after the session started (default 1s).
  std::vector<PathsReport> reportPaths;
  base::Duration reportAfter = base::Duration::Seconds(1);
  int mutePath = -1;  // --mute-path ID
  // --close-path-after ID:DUR (repeatable).
  std::vector<std::pair<quic::protocol::PathID, base::Duration>> closePaths;
  std::vector<base::net::UDPAddr> addAddresses;  // --add-address IP:PORT (repeatable)
  // --faults-from-path ID: every time above counts from when path ID is first in use here (or
  // already demoted), not from the session's start (a client ignores RTTs of a path it has not
  // enabled yet).
  int faultsFromPath = -1;

  bool Any() const {
    return !reportPaths.empty() || mutePath >= 0 || !closePaths.empty() || !addAddresses.empty();
  }
};

// Takes `flag` with its value when it is one of the path-fault flags. False with `known`
// set and `err` filled when the value is bad.
bool ParsePathFaultFlag(const std::string& flag, const std::string& value, PathFaults& f,
                        bool& known, std::string& err);

// Runs the faults against one session on the calling thread; returns when done or when the
// session ends. `emit` gets one event name and detail per fault carried out.
void RunPathFaults(std::shared_ptr<quic::Session> s, const PathFaults& f,
                   const std::function<void(const std::string&, const std::string&)>& emit);

}  // namespace mpq
