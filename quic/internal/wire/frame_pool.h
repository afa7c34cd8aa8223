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
// whose buffer was grown or cut to another capacity, is left with the caller untouched. A
// frame whose buffer was moved away with its data (capacity 0) is kept until a buffer given
// back by PutBackData joins it.
void PutBack(std::unique_ptr<StreamFrame>& f);

// Gives back the buffer of a pooled frame's data once its bytes were read (received data
// travels into a stream inside the frame's buffer). Buffers of another capacity are freed.
void PutBackData(base::Bytes&& data);

// A pooled frame held by a shared pointer: the frame goes back to the pool with its last
// holder, and the pointer's control block comes from a small per-thread cache, so a frame
// handed from the framer to the packer and the sent history costs no heap allocation.
std::shared_ptr<StreamFrame> GetSharedStreamFrame();

// Idle frames held now (for tests and statistics).
size_t FramePoolIdle();

}  // namespace quic::wire
