/*
 * Appends log data to one file and, when the next entry would push it past the size limit, renames
 * it to a timestamped backup and starts afresh. Write calls Rotate, which closes, renames, reopens
 * and then hands the backup's name to the worker thread through queue_. The worker trims old
 * backups and gzips the new one, so compression stays off the writing path. The mutex covers
 * queue_, busy_ and stop_; fd_, size_ and last_backup_ms_ are used without it and belong to the
 * writing thread. Trimming relies on backup names sorting by age.
 */
#include "base/rotating_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace base {

namespace {

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU variant returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error SysError(std::string_view what, const std::string& path, int err) {
  std::string t(what);
  t += " ";
  t += path;
  t += ": ";
  t += ErrnoText(err);
  return Error::New(std::move(t));
}

std::string_view Stem(std::string_view name) {
  constexpr std::string_view kExt = ".log";
  if (name.size() >= kExt.size() && name.substr(name.size() - kExt.size()) == kExt) {
    return name.substr(0, name.size() - kExt.size());
  }
  return name;
}

void WriteStderr(const std::string& text) {
  std::string line = text;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  for (int tries = 0; left > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string RotatingFile::BackupName(std::string_view name, WallTime t) {
  int64_t ns = t.UnixNanos();
  int64_t secs = t.UnixSeconds();
  int64_t ms = (ns - secs * 1000000000) / 1000000;
  time_t tt = static_cast<time_t>(secs);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[64];
  snprintf(buf, sizeof buf, "-%04d-%02d-%02dT%02d-%02d-%02d.%03d.log", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(ms));
  std::string out(Stem(name));
  out += buf;
  return out;
}

bool RotatingFile::IsBackupName(std::string_view name, std::string_view file) {
  std::string_view stem = Stem(name);
  // The length test comes first so that indexing the byte after the stem stays in range. For
  // "corvane.log" that byte is '.', so the current file is not taken for a backup.
  if (file.size() <= stem.size() + 1 || file.substr(0, stem.size()) != stem ||
      file[stem.size()] != '-') {
    return false;
  }
  std::string_view rest = file.substr(stem.size() + 1);
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == ".gz") rest.remove_suffix(3);
  // YYYY-MM-DDTHH-MM-SS.mmm.log
  if (rest.size() != 27) return false;
  auto at = [&](size_t i, size_t n) { return rest.substr(i, n); };
  return AllDigits(at(0, 4)) && rest[4] == '-' && AllDigits(at(5, 2)) && rest[7] == '-' &&
         AllDigits(at(8, 2)) && rest[10] == 'T' && AllDigits(at(11, 2)) && rest[13] == '-' &&
         AllDigits(at(14, 2)) && rest[16] == '-' && AllDigits(at(17, 2)) && rest[19] == '.' &&
         AllDigits(at(20, 3)) && at(23, 4) == ".log";
}

// opts_ is declared before clock_, so it is already filled when clock_ is initialised from it.
RotatingFile::RotatingFile(Options opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &SystemClock()) {
  path_ = opts_.dir + "/" + opts_.name;
}

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(Options opts) {
  // Trim converts this to size_t, where a negative count would become huge and nothing would be
  // removed. Zero keeps no backups.
  if (opts.max_backups < 0) opts.max_backups = 0;
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(opts)));
  if (::mkdir(f->opts_.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return SysError("create log directory", f->opts_.dir, errno);
  }
  if (Error e = f->OpenCurrent()) return e;

  // Backups an earlier run left uncompressed (it may have ended mid-compression).
  std::vector<std::string> pending;
  if (DIR* d = ::opendir(f->opts_.dir.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (IsBackupName(f->opts_.name, n) && n.substr(n.size() - 3) != ".gz") {
        pending.emplace_back(n);
      }
    }
    ::closedir(d);
  }
  // readdir promises no order; with fixed-width timestamps, text order puts the oldest first.
  std::sort(pending.begin(), pending.end());
  {
    std::lock_guard<std::mutex> l(f->mu_);
    for (auto& p : pending) f->queue_.push_back(std::move(p));
    // An empty entry asks the worker only to trim.
    f->queue_.push_back(std::string());
  }
  // The plain pointer stays valid when the unique_ptr is moved, and the destructor joins the
  // thread before the object goes. The loop tests the queue before sleeping, so the entries added
  // above need no notify.
  f->worker_ = std::thread([raw = f.get()] { raw->WorkerLoop(); });
  return f;
}

RotatingFile::~RotatingFile() {
  {
    // Setting stop_ under the lock keeps the worker from missing it between testing its condition
    // and going to sleep.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

// fd_ and size_ change together, and only on success. The size comes from the file itself, so text
// from an earlier run counts toward the limit.
Error RotatingFile::OpenCurrent() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open log file", path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("stat log file", path_, err);
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return Error();
}

// On error, fd_ tells the caller what is left: negative when no file could be opened, valid when
// just the rename failed and the old file was reopened.
Error RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Names are kept strictly increasing, so two rotations within one millisecond never
  // overwrite each other and name order stays age order.
  int64_t ms = clock_->WallNow().UnixNanos() / 1000000;
  // If the last backup used 1000 and the clock still says 1000, or has stepped back, this gives
  // 1001. The disk check below could not replace it: once Trim has removed the oldest backup its
  // name is free again, and reusing it would make the newest backup sort as the oldest.
  if (ms <= last_backup_ms_) ms = last_backup_ms_ + 1;
  std::string backup;
  for (int i = 0; i < 1000; ++i, ++ms) {
    backup = BackupName(opts_.name, WallTime::FromUnixNanos(ms * 1000000));
    std::string full = opts_.dir + "/" + backup;
    if (::access(full.c_str(), F_OK) != 0 && ::access((full + ".gz").c_str(), F_OK) != 0) break;
  }
  last_backup_ms_ = ms;
  std::string full = opts_.dir + "/" + backup;
  Error moved;
  if (::rename(path_.c_str(), full.c_str()) != 0) {
    moved = SysError("rotate log file", path_, errno);
  }
  if (Error e = OpenCurrent()) return e;
  if (moved) return moved;
  Enqueue(std::move(backup));
  return Error();
}

Error RotatingFile::Write(std::string_view data) {
  if (data.size() > opts_.max_bytes) {
    return Error::New("log entry of " + std::to_string(data.size()) +
                      " bytes exceeds the log file limit of " + std::to_string(opts_.max_bytes) +
                      " bytes");
  }
  if (fd_ < 0) {
    if (Error e = OpenCurrent()) return e;
  }
  // With a limit of 100 and 50 bytes in the file, another 50 fit exactly; the next 50 would make
  // 150 and rotate. An empty file does not rotate here, since larger data was refused above.
  if (size_ + data.size() > opts_.max_bytes) {
    if (Error e = Rotate()) {
      // When just the rename failed, the entry still goes into the old file, past the limit,
      // instead of being lost.
      if (fd_ < 0) return e;
      Report(e.Text());
    }
  }
  const char* p = data.data();
  size_t left = data.size();
  // A regular file takes an append whole unless the disk is full; stop on no progress.
  for (int tries = 0; left > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write log file", path_, errno);
    }
    if (n == 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  if (left > 0) return Error::New("write log file " + path_ + ": short write");
  return Error();
}

void RotatingFile::Enqueue(std::string backup) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(backup));
  }
  // The worker and WaitIdle sleep on the same condition variable, so waking a single thread could
  // pick the wrong one.
  cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return queue_.empty() && !busy_; });
}

void RotatingFile::WorkerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, nothing left
    std::string job = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so WaitIdle cannot see an empty queue while a job is in
    // hand. The lock is then released for the file work, which would otherwise hold up Enqueue and
    // so Write.
    busy_ = true;
    l.unlock();
    // Trimming first spares compressing a backup that is about to be removed.
    Trim();
    if (!job.empty()) {
      CompressAndRemove(job);
      Trim();
    }
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void RotatingFile::CompressAndRemove(const std::string& backup) {
  std::string src = opts_.dir + "/" + backup;
  std::string dst = src + ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // Trim may have removed the backup while its name was still queued, so a missing file is not
    // reported.
    if (errno != ENOENT) Report(SysError("open log backup", src, errno).Text());
    return;
  }
  gzFile out = gzopen(dst.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    Report("compress log backup " + src + ": cannot create " + dst);
    return;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Report(SysError("read log backup", src, errno).Text());
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      Report("compress log backup " + src + ": write failed");
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose flushes the remaining compressed data, so a full disk may show up only here. The
  // source must stay until this has succeeded.
  if (gzclose(out) != Z_OK) {
    Report("compress log backup " + src + ": close failed");
    ok = false;
  }
  if (ok) {
    ::unlink(src.c_str());
  } else {
    // Keep the uncompressed backup; a partial archive would only mislead.
    ::unlink(dst.c_str());
  }
}

void RotatingFile::Trim() {
  std::vector<std::string> stems;
  DIR* d = ::opendir(opts_.dir.c_str());
  if (d == nullptr) return;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (!IsBackupName(opts_.name, n)) continue;
    if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") n.remove_suffix(3);
    stems.emplace_back(n);
  }
  ::closedir(d);
  // A backup caught between compression and removal shows up twice: count it once.
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  size_t keep = static_cast<size_t>(opts_.max_backups);
  // With 15 names and 12 to keep, indexes 0 to 2 go. Adding `keep` to i, instead of subtracting it
  // from the size, avoids wrapping below zero when there are fewer backups than the limit. Either
  // form may be absent, so the unlink results are ignored.
  for (size_t i = 0; i + keep < stems.size(); ++i) {
    std::string full = opts_.dir + "/" + stems[i];
    ::unlink(full.c_str());
    ::unlink((full + ".gz").c_str());
  }
}

void RotatingFile::Report(const std::string& text) { WriteStderr(text); }

}  // namespace base
