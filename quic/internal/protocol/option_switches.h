// The map of named option switches the extended configuration carries, one per side, kept at
// the bottom layer so that the handshake and loss recovery both read it; the
// congestion controllers read their tuning from it (see CongestionOptions::FromLookup).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "quic/internal/protocol/protocol.h"

namespace quic::protocol {

struct OptionSwitches {
  // Absent maps read as empty.
  std::optional<std::unordered_map<std::string, bool>> clientConnectionOptions;
  std::optional<std::unordered_map<std::string, bool>> connectionOptions;

  // The server reads connectionOptions, the client clientConnectionOptions.
  bool HasClientRequestedIndependentOption(const std::string& name,
                                           Perspective perspective) const {
    const auto& m =
        perspective == PerspectiveServer ? connectionOptions : clientConnectionOptions;
    if (!m) return false;
    auto it = m->find(name);
    return it != m->end() && it->second;
  }
};

}  // namespace quic::protocol
