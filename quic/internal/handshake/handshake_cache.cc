#include "quic/internal/handshake/handshake_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"

namespace quic::handshake {
namespace {

constexpr const char* kSNI = "cache_sni_";
constexpr const char* kSTK = "cache_stk_";
constexpr const char* kCert = "cache_cert_";
constexpr const char* kSCFG = "cache_scfg_";
// Keeps every file name within the usual 255-byte limit.
constexpr size_t kMaxSuffix = 200;

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

base::Error SysError(const std::string& op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

base::Result<base::Bytes> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    base::Error e = SysError("open", path, err);
    if (err != ENOENT) LOG_INFO("error when opening handshake cache %s: %s", path, e);
    return e;
  }
  base::Bytes out;
  uint8_t buf[4096];
  // Cache files hold one chain at most; a larger file is not ours.
  constexpr size_t kMaxFile = 1 << 20;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxFile) {
      ::close(fd);
      return base::Errorf("read %s: file too large", path);
    }
  }
  ::close(fd);
  return out;
}

void WriteNew(const std::string& path, base::ByteSpan data) {
  // O_EXCL makes "only when it does not exist yet" atomic and refuses to follow a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno != EEXIST) LOG_INFO("Cannot write cache to %s", path);
    return;
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, std::min<size_t>(4096, data.size() - off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // write errors are not worth failing a working connection for
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::optional<std::string> HandshakeCacheFileSuffix(const std::string& hostname) {
  std::string out;
  bool only_dots = true;
  for (char c : hostname) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
    out.push_back(safe ? c : '_');
    if (c != '.') only_dots = false;
  }
  if (out.empty() || only_dots || out.size() > kMaxSuffix) return std::nullopt;
  return out;
}

base::Result<HandshakeCacheData> LoadHandshakeCache(const std::string& dir,
                                                    const std::string& hostname) {
  std::optional<std::string> suffix = HandshakeCacheFileSuffix(hostname);
  if (!suffix) return base::Errorf("no handshake cache for server name %q", hostname);
  base::Result<base::Bytes> sni = ReadAll(Join(dir, kSNI + *suffix));
  if (!sni.ok()) return sni.error();
  std::string stored(sni->begin(), sni->end());
  if (stored != hostname) {
    return base::Errorf("error when comparing SNI: %s != %s", stored, hostname);
  }
  HandshakeCacheData d;
  base::Result<base::Bytes> stk = ReadAll(Join(dir, kSTK + *suffix));
  if (!stk.ok()) return stk.error();
  d.stk = std::move(stk).value();
  base::Result<base::Bytes> cert = ReadAll(Join(dir, kCert + *suffix));
  if (!cert.ok()) return cert.error();
  d.certData = std::move(cert).value();
  base::Result<base::Bytes> scfg = ReadAll(Join(dir, kSCFG + *suffix));
  if (!scfg.ok()) return scfg.error();
  d.scfgData = std::move(scfg).value();
  return d;
}

void StoreHandshakeCache(const std::string& dir, const std::string& hostname,
                         const HandshakeCacheData& data) {
  std::optional<std::string> suffix = HandshakeCacheFileSuffix(hostname);
  if (!suffix) {
    LOG_INFO("Cannot write cache for server name %q", hostname);
    return;
  }
  WriteNew(Join(dir, kSNI + *suffix),
           base::ByteSpan(reinterpret_cast<const uint8_t*>(hostname.data()), hostname.size()));
  WriteNew(Join(dir, kSTK + *suffix), data.stk);
  WriteNew(Join(dir, kCert + *suffix), data.certData);
  WriteNew(Join(dir, kSCFG + *suffix), data.scfgData);
}

}  // namespace quic::handshake
