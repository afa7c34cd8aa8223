/*
 * Posts acceleration events to the published server's queues without waiting, and drops them when
 * no server is published or the queue is full.
 */
#include "mpcore/localgrpc/event_queues.h"

#include <mutex>
#include <utility>

#include "base/log.h"

namespace corvane::localgrpc {
namespace {

// A function-local static is set up on first use, so a call during static initialization works
// too.
std::mutex& EventSlotMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<MpCoreGrpcServer>& EventSlot() {
  static std::shared_ptr<MpCoreGrpcServer> slot;
  return slot;
}

}  // namespace

bool MpCoreGrpcServer::PostEnable(const speedtest::EnableAccEvent& e) {
  if (enableEvent.TrySend(e)) return true;
  LOG_WARN("[MpCoreService] Notify Enable Acc %+v failed: client maybe not connected yet!", e);
  return false;
}

bool MpCoreGrpcServer::PostDisable(const speedtest::DisableAccEvent& e) {
  if (disableEvent.TrySend(e)) return true;
  LOG_WARN("[MpCoreService] Notify Disable Acc %+v failed: client maybe not connected yet!", e);
  return false;
}

// Returns a copy made under the lock. The caller's reference keeps the server alive after the lock
// is released, so posting never holds the slot's mutex.
std::shared_ptr<MpCoreGrpcServer> CurrentMpCoreGrpcServer() {
  std::lock_guard<std::mutex> l(EventSlotMu());
  return EventSlot();
}

void PublishMpCoreGrpcServer(std::shared_ptr<MpCoreGrpcServer> s) {
  std::lock_guard<std::mutex> l(EventSlotMu());
  EventSlot() = std::move(s);
}

void NotifyEnableAccEvent2GrpcServer(const speedtest::EnableAccEvent& e) {
  if (auto s = CurrentMpCoreGrpcServer()) s->PostEnable(e);
}

void NotifyDisableAccEvent2GrpcServer(const speedtest::DisableAccEvent& e) {
  if (auto s = CurrentMpCoreGrpcServer()) s->PostDisable(e);
}

}  // namespace corvane::localgrpc
