// The published certificate-compression data (data/: the common-substrings dictionary and the
// two common certificate sets, with their licence and provenance), built into the library at
// build time so no file is needed at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace quic::crypto {

struct EmbeddedFile {
  std::string_view name;  // the file's name in data/
  const unsigned char* data;
  size_t size;

  base::ByteSpan Bytes() const { return base::ByteSpan(data, size); }
};

// The embedded files, in a fixed order (generated code).
std::span<const EmbeddedFile> CertDataFiles();

}  // namespace quic::crypto
