// For tests: the entries a logger admits, collected instead of written.
//
// A capture is installed on a logger (the process logger by default) for its lifetime and
// admits its own level and above meanwhile; on destruction the logger gets back the level and
// the capture it had, so captures nest when ended in reverse order. Entries that end the
// process (fatal, panic) still reach the outputs. Safe to read while other tasks log.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.h"

namespace base {

class LogCapture {
 public:
  struct Entry {
    LogLevel level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> fields;  // in the order given
  };

  explicit LogCapture(LogLevel level = LogLevel::kTrace, Logger& logger = ProcessLogger());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> Entries() const;
  // The messages of the entries at `level` or more severe, in the order they came.
  std::vector<std::string> Messages(LogLevel level = LogLevel::kTrace) const;
  void Clear();

 private:
  friend class Logger;
  void Add(LogLevel level, std::string_view msg, std::span<const LogField> fields);

  Logger& logger_;
  LogLevel oldLevel_;
  LogCapture* previous_;
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace base
