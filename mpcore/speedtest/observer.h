// Observers of probe samples: each has a name and a queue that its checker task reads; a
// subject hands one sample to every attached observer without waiting (a full queue drops
// the sample).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/chan.h"
#include "mpcore/speedtest/probe_stats.h"

namespace corvane::speedtest {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual base::Chan<RTTStats>& Event() = 0;
  virtual std::string Name() const = 0;
  // Never waits.
  virtual void Update(const RTTStats& s) = 0;
};

class ConcreteObserver : public Observer {
 public:
  explicit ConcreteObserver(std::string name, size_t capacity = 8)
      : name_(std::move(name)), queue_(capacity) {}
  base::Chan<RTTStats>& Event() override { return queue_; }
  std::string Name() const override { return name_; }
  void Update(const RTTStats& s) override { queue_.TrySend(s); }

 private:
  std::string name_;
  base::Chan<RTTStats> queue_;
};

class ConcreteSubject {
 public:
  // Keeps an observer already attached under the same name.
  void Attach(std::shared_ptr<Observer> o);
  void Detach(const std::string& name);
  void Notify(const RTTStats& s) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;  // guards observers_
  std::map<std::string, std::shared_ptr<Observer>> observers_;
};

}  // namespace corvane::speedtest
