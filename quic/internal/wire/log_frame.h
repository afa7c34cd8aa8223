// The one-line debug text the library prints for every frame it sends or receives.
#pragma once

#include <string>

#include "quic/internal/wire/frame.h"

namespace quic::wire {

// The line for one frame: "\t-> ..." for a sent frame, "\t<- ..." for a received one.
std::string FrameLogLine(const Frame& f, bool sent);

// Puts the line at debug level on the process logger when both the library's level and the
// process logger's are "debug"; otherwise it formats nothing.
void LogFrame(const Frame& f, bool sent);

class DatagramFlowFrame;
// The trace lines of the DATAGRAM_FLOW writer and parser, at trace level of the process
// logger.
void TraceDatagramFlowWrite(const DatagramFlowFrame& f);
void TraceDatagramFlowParse(const DatagramFlowFrame& f);

}  // namespace quic::wire
