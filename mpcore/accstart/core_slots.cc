#include "mpcore/accstart/core_slots.h"

#include <mutex>
#include <utility>

namespace corvane::accstart {
namespace {

// One lock for all four slots: they change a few times in a process's life.
std::mutex& SlotsMu() {
  static std::mutex mu;
  return mu;
}

template <typename T>
std::shared_ptr<T>& Slot() {
  static std::shared_ptr<T> slot;
  return slot;
}

template <typename T>
std::shared_ptr<T> Get() {
  std::lock_guard<std::mutex> l(SlotsMu());
  return Slot<T>();
}

template <typename T>
void Put(std::shared_ptr<T> v) {
  std::shared_ptr<T> old;
  {
    std::lock_guard<std::mutex> l(SlotsMu());
    old = std::exchange(Slot<T>(), std::move(v));
  }
  // `old` may hold the last reference: it goes outside the lock.
}

}  // namespace

std::shared_ptr<core::Instance> CurrentInstance() { return Get<core::Instance>(); }
void SetCurrentInstance(std::shared_ptr<core::Instance> inst) { Put(std::move(inst)); }

std::shared_ptr<speedtest::MetricServer> CurrentMetricServer() {
  return Get<speedtest::MetricServer>();
}
void SetCurrentMetricServer(std::shared_ptr<speedtest::MetricServer> m) { Put(std::move(m)); }

std::shared_ptr<ServiceQueues> CurrentServiceQueues() { return Get<ServiceQueues>(); }
void SetCurrentServiceQueues(std::shared_ptr<ServiceQueues> q) { Put(std::move(q)); }

std::shared_ptr<const cmd::ClientConfig> LaunchConfig() { return Get<const cmd::ClientConfig>(); }
void SetLaunchConfig(std::shared_ptr<const cmd::ClientConfig> c) { Put(std::move(c)); }

}  // namespace corvane::accstart
