// Local tuning switches for the congestion controllers: a JSON text of named booleans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

struct ExtendedConfig {
  // Absent maps read as empty.
  std::optional<std::unordered_map<std::string, bool>> clientConnectionOptions;
  std::optional<std::unordered_map<std::string, bool>> connectionOptions;

  // Text that is not a JSON object gives a configuration without options; a section that is
  // not an object, or a member that is not a boolean, is skipped.
  static ExtendedConfig Unmarshal(std::string_view text);

  // The server reads connectionOptions, the client clientConnectionOptions.
  bool HasClientRequestedIndependentOption(const std::string& name,
                                           protocol::Perspective perspective) const;
};

}  // namespace quic::handshake
