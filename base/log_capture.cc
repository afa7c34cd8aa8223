/*
 * Puts a capture in a logger's capture_ slot and hands the slot back afterwards. While installed,
 * Logger::Write passes admitted entries to Add instead of the outputs. The logger's mu_ guards the
 * slot, the capture's own mu_ the collected entries.
 */
#include "base/log_capture.h"

namespace base {

LogCapture::LogCapture(LogLevel level, Logger& logger) : logger_(logger) {
  std::lock_guard<std::mutex> l(logger_.mu_);
  oldLevel_ = logger_.Level();
  previous_ = logger_.capture_;
  logger_.capture_ = this;
  logger_.SetLevel(level);
}

LogCapture::~LogCapture() {
  // Taking the logger's lock waits out a Write that is still inside Add.
  std::lock_guard<std::mutex> l(logger_.mu_);
  logger_.capture_ = previous_;
  logger_.SetLevel(oldLevel_);
}

void LogCapture::Add(LogLevel level, std::string_view msg, std::span<const LogField> fields) {
  // Copies the views, which may not outlive the call.
  Entry e{level, std::string(msg), {}};
  for (const LogField& f : fields) e.fields.emplace_back(f.key, f.value);
  std::lock_guard<std::mutex> l(mu_);
  entries_.push_back(std::move(e));
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

std::vector<std::string> LogCapture::Messages(LogLevel level) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    // A lower value is more severe: kInfo keeps errors and drops debug entries.
    if (static_cast<int>(e.level) <= static_cast<int>(level)) out.push_back(e.msg);
  }
  return out;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  entries_.clear();
}

}  // namespace base
