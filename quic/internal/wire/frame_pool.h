// The process-wide pool of STREAM frames, each carrying a buffer for a whole packet, so the
// send side of streams does not allocate a frame and a buffer per packet. Safe from any task.
#pragma once

#include <cstddef>
#include <memory>

#include "quic/internal/wire/stream_frame.h"

namespace quic::wire {

// A frame from the pool, or a new one when the pool is empty. Every field is reset; fromPool
// is true and Data is empty with capacity PacketBufferBytes. The taker must not let Data
// grow beyond that capacity.
std::unique_ptr<StreamFrame> GetStreamFrame();

// Returns a pooled frame to the pool and leaves `f` empty. A frame not from the pool, or one
// whose buffer no longer has the pooled capacity, is left with the caller untouched.
void PutBack(std::unique_ptr<StreamFrame>& f);

// Idle frames held now (for tests and statistics).
size_t FramePoolIdle();

}  // namespace quic::wire
