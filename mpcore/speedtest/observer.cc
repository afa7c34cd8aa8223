/*
 * Hands each sample to a map of observers keyed by name; changes take the exclusive lock and
 * delivery the shared one, so several notifiers can run at once.
 */
#include "mpcore/speedtest/observer.h"

#include <mutex>

namespace corvane::speedtest {

void ConcreteSubject::Attach(std::shared_ptr<Observer> o) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Copied out first, because the emplace below moves o away.
  std::string name = o->Name();
  observers_.emplace(std::move(name), std::move(o));
}

void ConcreteSubject::Detach(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  observers_.erase(name);
}

void ConcreteSubject::Notify(const RTTStats& s) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& [name, o] : observers_) o->Update(s);
}

size_t ConcreteSubject::Size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return observers_.size();
}

}  // namespace corvane::speedtest
