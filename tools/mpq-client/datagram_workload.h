// The client tool's datagram workload: K flows of N messages each against an echoing gateway,
// with per-flow figures (sent, delivered, lost, duplicated, corrupted, one-way delay of the
// echo leg) as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "quic/session.h"

namespace mpq {

struct DatagramWorkloadOptions {
  int flows = 0;
  uint64_t msgs = 100;
  std::vector<size_t> sizes{1200};  // message i takes sizes[i % sizes.size()]
  double rate = 0;                  // messages per second per flow; 0: as the echo keeps up
  bool enhanced = false;
  uint32_t jitterMs = 0;
  base::Duration drain = base::Duration::Seconds(2);  // wait for late echoes after the last send
  int waitPaths = 0;  // paths besides path 0 to wait for (at most 5 s) before the first message
};

// Flags this workload reads; a switch takes no value.
bool IsDatagramFlag(const std::string& flag);
bool IsDatagramSwitch(const std::string& flag);
// Applies one flag; false with `err` on a bad value.
bool SetDatagramFlag(DatagramWorkloadOptions& o, const std::string& flag, const std::string& value,
                     std::string& err);

// Runs the flows on `s` and returns {"ok":..., "flows":[...], totals}. `ok` is false when a
// flow could not be opened or any message came back corrupted.
// Waits (at most 5 s) until n paths besides path 0 are enabled: streams or messages started
// earlier would all go on path 0.
void WaitForPaths(quic::Session& s, int n);
nlohmann::json RunDatagramWorkload(quic::Session& s, const DatagramWorkloadOptions& o);

}  // namespace mpq
