/*
 * Reads whole files and creates new ones with plain system calls, with a scope guard closing the
 * descriptor on every return. A failed open is reported both as text and through sysErrno; later
 * read and write failures come back as text alone, leaving sysErrno at 0.
 */
#include "base/os/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace base::os {
namespace {

Error SysError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Owns one descriptor. A negative one from a failed open is held but not closed; copying is barred
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<Bytes> ReadFile(const std::string& path, size_t maxSize, int* sysErrno) {
  if (sysErrno) *sysErrno = 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    int err = errno;
    if (sysErrno) *sysErrno = err;
    return SysError("open", path, err);
  }
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    // Checked before appending, so the result never grows past maxSize; a file of exactly maxSize
    // bytes passes.
    if (out.size() + static_cast<size_t>(n) > maxSize) {
      return Errorf("read %s: file too large", path);
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Error WriteNewFile(const std::string& path, ByteSpan data, int* sysErrno) {
  if (sysErrno) *sysErrno = 0;
  // O_EXCL makes "only when it does not exist yet" atomic and refuses to follow a link.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    int err = errno;
    if (sysErrno) *sysErrno = err;
    return SysError("open", path, err);
  }
  size_t off = 0;
  while (off < data.size()) {
    // Writes at most 4096 bytes a call and advances by what was taken: 5000 bytes need at least
    // two rounds.
    ssize_t n = ::write(fd.get(), data.data() + off, std::min<size_t>(4096, data.size() - off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path, errno);
    if (n == 0) return Errorf("write %s: no progress", path);
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace base::os
