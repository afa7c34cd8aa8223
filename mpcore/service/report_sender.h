// Reports sent off the caller's task. Producers such as failed dials can come in bursts of
// hundreds, each report blocking up to 5 s: a fixed set of sender tasks takes them from a
// bounded queue instead of a task per report, and a report that finds the queue full is
// dropped and counted, as a failed report is lost anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/task.h"
#include "mpcore/service/send_message.h"

namespace corvane::service {

class ReportSender {
 public:
  struct Report {
    std::string topic, endpoint, message;
  };
  // `send` is SendMessage in production. At shutdown the senders go on with what is queued for
  // `shutdownGrace` more, and only while the reports go through; what is still queued after
  // the grace or after a failed report is dropped and counted, so a silent collector cannot
  // hold the process for a whole queue of time-outs.
  ReportSender(ReportFunc send, int senders = 4, size_t queued = 256,
               base::Duration shutdownGrace = base::Duration::Seconds(10),
               base::Clock& clock = base::SystemClock());
  // Stops taking reports, lets the senders finish what is queued within the grace (and the
  // reports in their hands), joins them.
  ~ReportSender();
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Never waits. False (and counted) when the queue is full or closed.
  bool Post(std::string topic, std::string endpoint, std::string message);
  // A ReportFunc that posts here; its result is always no error, as callers ignore it.
  ReportFunc AsReportFunc();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  ReportFunc send_;
  const base::Duration grace_;
  base::Clock& clock_;
  // Past this (once set) queued reports are dropped; zero while running.
  std::atomic<int64_t> dropAfter_{0};
  std::atomic<bool> failedAtShutdown_{false};
  base::Chan<Report> queue_;
  std::atomic<uint64_t> dropped_{0};
  base::TaskSet tasks_;
};

}  // namespace corvane::service
