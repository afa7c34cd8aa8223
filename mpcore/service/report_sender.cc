/*
 * Runs a fixed set of tasks that take reports from one shared queue and pass them to send_, while
 * Post fills the queue without waiting. A non-zero dropAfter_, set by the destructor, switches the
 * tasks from plain sending to draining under a deadline.
 */
#include "mpcore/service/report_sender.h"

namespace corvane::service {

ReportSender::ReportSender(ReportFunc send, int senders, size_t queued,
                           base::Duration shutdownGrace, base::Clock& clock)
    : send_(std::move(send)), grace_(shutdownGrace), clock_(clock), queue_(queued) {
  for (int i = 0; i < senders; ++i) {
    tasks_.Spawn("report", [this] {
      while (auto r = queue_.Recv()) {
        const int64_t until = dropAfter_.load(std::memory_order_acquire);
        if (until != 0 &&
            (failedAtShutdown_.load(std::memory_order_relaxed) || clock_.Now().Nanos() >= until)) {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        const bool failed = static_cast<bool>(send_(r->topic, r->endpoint, r->message));
        // Once shutting down, a collector that fails one report would fail the rest in turn.
        if (failed && dropAfter_.load(std::memory_order_acquire) != 0) {
          failedAtShutdown_.store(true, std::memory_order_relaxed);
        }
      }
    });
  }
}

ReportSender::~ReportSender() {
  const int64_t until = (clock_.Now() + grace_).Nanos();
  // 0 means "still running", so a deadline that falls exactly on 0 is stored as 1. It is set
  // before Close so that tasks draining the closed queue already see it.
  dropAfter_.store(until == 0 ? 1 : until, std::memory_order_release);
  queue_.Close();
  tasks_.JoinAll();
}

bool ReportSender::Post(std::string topic, std::string endpoint, std::string message) {
  if (queue_.TrySend(Report{std::move(topic), std::move(endpoint), std::move(message)})) {
    return true;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

ReportFunc ReportSender::AsReportFunc() {
  // Captures this, so the returned function must not be called after the sender is destroyed.
  return [this](const std::string& topic, const std::string& endpoint, const std::string& msg) {
    Post(topic, endpoint, msg);
    return base::Error();
  };
}

}  // namespace corvane::service
