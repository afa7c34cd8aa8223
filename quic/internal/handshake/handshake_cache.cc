/*
 * Stores and loads one server's handshake data as four files in a directory, each named by a fixed
 * prefix plus a suffix made from the host name. Different hosts can reduce to the same suffix, so
 * the full host name is kept in a file of its own, and a load compares it before reading the rest.
 * A load needs all four files, while a store treats each file separately and only logs its
 * failures.
 */
#include "quic/internal/handshake/handshake_cache.h"

#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/os/file.h"

namespace quic::handshake {
namespace {

constexpr const char* kSNI = "cache_sni_";
constexpr const char* kSTK = "cache_stk_";
constexpr const char* kCert = "cache_cert_";
constexpr const char* kSCFG = "cache_scfg_";
// Keeps every file name within the usual 255-byte limit.
constexpr size_t kMaxSuffix = 200;

// An empty dir gives a name relative to the working directory; testing for it first also keeps
// back() off an empty string.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Cache files hold one chain at most; a larger file is not ours.
constexpr size_t kMaxFile = 1 << 20;

base::Result<base::Bytes> ReadAll(const std::string& path) {
  int err = 0;
  base::Result<base::Bytes> out = base::os::ReadFile(path, kMaxFile, &err);
  // A file that does not exist is normal for a server not met before, so that error is returned
  // but not logged.
  if (!out.ok() && err != 0 && err != ENOENT) {
    LOG_INFO("error when opening handshake cache %s: %s", path, out.error());
  }
  return out;
}

void WriteNew(const std::string& path, base::ByteSpan data) {
  int err = 0;
  // Write errors are not worth failing a working connection for.
  if (base::os::WriteNewFile(path, data, &err) && err != 0 && err != EEXIST) {
    LOG_INFO("Cannot write cache to %s", path);
  }
}

}  // namespace

std::optional<std::string> HandshakeCacheFileSuffix(const std::string& hostname) {
  std::string out;
  bool only_dots = true;
  for (char c : hostname) {
    // Plain ASCII ranges keep the result independent of the locale. Each byte becomes one
    // character, so the length stays the same.
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
    out.push_back(safe ? c : '_');
    if (c != '.') only_dots = false;
  }
  // The longest prefix has 11 characters, so a file name has at most 11 + 200 = 211; a host of 201
  // characters gets no cache.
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
