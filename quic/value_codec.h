// The self-describing value encoding as code outside the QUIC library uses it (the RPC client
// and the metric probes): record descriptions, the encoder and decoder of one stream, and the
// time value. The implementation stays in quic/internal/wire.
#pragma once

#include "quic/internal/wire/value_decoder.h"
#include "quic/internal/wire/value_encoder.h"
#include "quic/internal/wire/value_time.h"
#include "quic/internal/wire/value_type.h"

namespace quic {
namespace value = wire::value;
}  // namespace quic
