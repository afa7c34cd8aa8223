// The control API's two recommendation queues, shared by every open event stream, and the
// process-wide slot that publishes them once the service listens. The notifier posts here
// without waiting, so a slow or absent front end never holds up the metric service.
#pragma once

#include <memory>

#include "base/chan.h"
#include "mpcore/speedtest/checker_events.h"

namespace corvane::localgrpc {

class MpCoreGrpcServer {
 public:
  static constexpr size_t kEventQueueSize = 8;

  base::Chan<speedtest::EnableAccEvent> enableEvent{kEventQueueSize};
  base::Chan<speedtest::DisableAccEvent> disableEvent{kEventQueueSize};

  // Never wait: a full queue drops the record with a warning. False when dropped.
  bool PostEnable(const speedtest::EnableAccEvent& e);
  bool PostDisable(const speedtest::DisableAccEvent& e);
};

// The event slot: empty until the service listens, then the one MpCoreGrpcServer for the rest
// of the process (a stopped service keeps it).
std::shared_ptr<MpCoreGrpcServer> CurrentMpCoreGrpcServer();
void PublishMpCoreGrpcServer(std::shared_ptr<MpCoreGrpcServer> s);

// Before the service listens these drop the record without a line of their own.
void NotifyEnableAccEvent2GrpcServer(const speedtest::EnableAccEvent& e);
void NotifyDisableAccEvent2GrpcServer(const speedtest::DisableAccEvent& e);

}  // namespace corvane::localgrpc
