/*
 * Moves queued datagram frames to paths one at a time, handing the same shared frame, stamped
 * once, to each path chosen for it.
 */
#include "quic/datagram_send_step.h"

namespace quic {

void StampDatagramFrame(wire::DatagramFlowFrame& f, uint32_t nowMs) {
  if (!f.EnhancementPresent) return;
  if (f.Timestamp != 0) {
    f.EnhancementPresent = false;
  } else {
    f.Timestamp = nowMs;
  }
}

DatagramSendResult RunDatagramSendStep(DatagramFlowQueue& queue, DatagramSendHooks& hooks) {
  DatagramSendResult r;
  // Bounded: every round takes one frame off the queue or returns.
  while (queue.Available()) {
    // Asked before Get, so with no path the next frame stays queued. Asked again each round, since
    // a send may fill a path.
    const std::vector<SchedulerPath*> paths = hooks.SelectDatagramPaths();
    if (paths.empty()) {
      r.noPath = true;
      return r;
    }
    DatagramFramePtr f = queue.Get();
    if (!f) return r;
    ++r.frames;
    StampDatagramFrame(*f, hooks.StampNow());
    for (SchedulerPath* p : paths) {
      hooks.SendDatagramOn(*p, f);
      ++r.packets;
    }
  }
  return r;
}

}  // namespace quic
