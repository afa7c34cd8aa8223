// The datagram part of a send pass: each queued DATAGRAM_FLOW frame (lost tracked ones first)
// goes out once on every path the scheduler lists for it, one packet per path, so a Redundant
// session sends every frame on each of its paths and the receiver's duplicate window keeps the
// copies from the application. The step stops, leaving the queue as it is, as soon as the
// scheduler lists no path.
//
// Threads: the session's event loop only; the hooks run there too.
#pragma once

#include <cstdint>
#include <vector>

#include "quic/datagram_flow_queue.h"
#include "quic/scheduler_path.h"

namespace quic {

class DatagramSendHooks {
 public:
  virtual ~DatagramSendHooks() = default;
  // The scheduler's datagram choice for the next frame; empty when no path can take one.
  virtual std::vector<SchedulerPath*> SelectDatagramPaths() = 0;
  // Packs the frame for the path and hands the packet over (counting its quota); a packing
  // failure is the hook's to log, and skips only that path.
  virtual void SendDatagramOn(SchedulerPath& path, const DatagramFramePtr& frame) = 0;
  // Unix time in milliseconds, low 32 bits: the enhancement stamp.
  virtual uint32_t StampNow() = 0;
};

struct DatagramSendResult {
  uint64_t frames = 0;   // frames taken from the queue
  uint64_t packets = 0;  // packets handed to paths
  bool noPath = false;   // stopped because the scheduler listed no path
};

// A fresh enhanced frame gets its send stamp; one sent before goes out without enhancement,
// since its stamp no longer tells when it left.
void StampDatagramFrame(wire::DatagramFlowFrame& f, uint32_t nowMs);

DatagramSendResult RunDatagramSendStep(DatagramFlowQueue& queue, DatagramSendHooks& hooks);

}  // namespace quic
