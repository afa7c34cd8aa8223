// A size-rotating log file. When a write would make the file larger than the limit, the file
// is renamed to "<stem>-YYYY-MM-DDTHH-MM-SS.mmm.log" (UTC rotation time) in the same
// directory and a new file is started. Backups are gzip-compressed to "<backup>.gz" on a
// worker thread of their own, so a writer never waits for compression; at most
// `max_backups` backups are kept, the oldest are removed first.
//
// Not thread-safe for writers: the process logger calls Write under its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

class RotatingFile {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 50ull * 1024 * 1024;
  static constexpr int kDefaultMaxBackups = 12;

  struct Options {
    std::string dir = "./log";         // created when missing (one level)
    std::string name = "corvane.log";  // must end in ".log"
    uint64_t max_bytes = kDefaultMaxBytes;
    int max_backups = kDefaultMaxBackups;
    const Clock* clock = nullptr;  // wall clock for backup names; SystemClock() when null
  };

  // Opens (appending to) or creates dir/name. Backups left uncompressed by an earlier run
  // are compressed, and the backup count is trimmed, on the worker.
  static Result<std::unique_ptr<RotatingFile>> Open(Options opts);

  // Finishes queued compressions, then stops the worker.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole, rotating first when it would not fit. Data larger than the limit
  // is refused with an error and the file is left as it was.
  Error Write(std::string_view data);

  // Waits until every queued compression and trim has run. For tests and orderly shutdown.
  void WaitIdle();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

  // "<stem>-2025-01-02T15-04-05.123.log" for a file named "<stem>.log".
  static std::string BackupName(std::string_view name, WallTime t);
  // True when `file` is a backup (compressed or not) of the file `name`.
  static bool IsBackupName(std::string_view name, std::string_view file);

 private:
  explicit RotatingFile(Options opts);
  Error OpenCurrent();
  Error Rotate();
  void Enqueue(std::string backup);
  void WorkerLoop();
  void CompressAndRemove(const std::string& backup);
  void Trim();
  void Report(const std::string& text);

  Options opts_;
  const Clock* clock_;
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t last_backup_ms_ = INT64_MIN;

  std::mutex mu_;  // guards the queue and the worker's state
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // backup file names (within dir) to compress
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace base
