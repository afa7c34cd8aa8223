// The "disabled" protection: four FF bytes after the plaintext, nothing encrypted or
// authenticated. Only an explicit opt-in to switching encryption off reaches it.
#pragma once

#include <memory>

#include "quic/internal/crypto/aead.h"

namespace quic::crypto {

// Logs a warning each time one is made, since anyone on the path can then read and inject.
std::shared_ptr<const AEAD> NewDisableAEAD(protocol::Perspective perspective);

}  // namespace quic::crypto
