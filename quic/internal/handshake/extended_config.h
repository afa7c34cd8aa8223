// Local tuning switches for the congestion controllers: a JSON text of named booleans.
#pragma once

#include <string_view>

#include "quic/internal/protocol/option_switches.h"

namespace quic::handshake {

struct ExtendedConfig : protocol::OptionSwitches {
  // Text that is not a JSON object gives a configuration without options; a section that is
  // not an object, or a member that is not a boolean, is skipped.
  static ExtendedConfig Unmarshal(std::string_view text);
};

}  // namespace quic::handshake
