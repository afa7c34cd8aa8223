// Whole-file reads and exclusive creation for files a process keeps for itself (caches,
// state). Neither follows a final symbolic link, so a link planted in a shared folder cannot
// redirect them.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace base::os {

// The file's bytes; more than `maxSize` bytes is an error ("read <path>: file too large").
// Errors read "open <path>: <reason>" or "read <path>: <reason>"; `sysErrno`, when given, gets
// the errno of a failed open (0 otherwise), so a caller can tell a missing file apart.
Result<Bytes> ReadFile(const std::string& path, size_t maxSize, int* sysErrno = nullptr);

// Creates `path` with mode 0600 and writes `data`, only when nothing exists there yet.
// `sysErrno` as for ReadFile (EEXIST when the file was there).
Error WriteNewFile(const std::string& path, ByteSpan data, int* sysErrno = nullptr);

}  // namespace base::os
