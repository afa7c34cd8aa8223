// The unencrypted, hash-tagged protection used before keys exist. Neither form is secret: the
// tag only catches corruption. Opening returns a view into the received bytes.
#pragma once

#include <memory>

#include "quic/internal/crypto/aead.h"

namespace quic::crypto {

// 12-byte FNV-1a-128 tag in front of the payload, over header, payload and the sealing side's
// label ("Client" or "Server"). `perspective` is the side that owns the object.
std::shared_ptr<const AEAD> NewNullAEADFNV128a(protocol::Perspective perspective);
// 8-byte FNV-1a-64 tag, big-endian, after the payload; no side label.
std::shared_ptr<const AEAD> NewNullAEADFNV64a();
// The null protection a crypto setup starts with: the 64-bit form for the TLS version, the
// 128-bit form with the creating side's perspective otherwise.
std::shared_ptr<const AEAD> NewNullAEAD(protocol::Perspective perspective,
                                        protocol::VersionNumber version);

}  // namespace quic::crypto
