// Tag maps of the handshake messages. The tag type and MakeTag live with the message codec.
#pragma once

#include <map>

#include "base/bytes.h"
#include "quic/internal/wire/handshake_message.h"

namespace quic::handshake {

using TagMap = std::map<Tag, base::Bytes>;

}  // namespace quic::handshake
