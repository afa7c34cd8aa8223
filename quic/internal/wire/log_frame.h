// The one-line debug text the library prints for every frame it sends or receives.
#pragma once

#include <string>

#include "quic/internal/wire/frame.h"

namespace quic::wire {

// The line for one frame: "\t-> ..." for a sent frame, "\t<- ..." for a received one.
std::string FrameLogLine(const Frame& f, bool sent);

// Where LogFrame writes. By default `enabled` answers whether both the library's level and the
// process logger's are "debug", and `write` puts one line at debug level on the process
// logger; tests may replace both (null restores nothing: LogFrame then prints nothing). When
// `enabled` says no, LogFrame formats nothing.
using FrameLogEnabled = bool (*)();
using FrameLogWriter = void (*)(const std::string& line);
void SetFrameLogger(FrameLogEnabled enabled, FrameLogWriter write);

void LogFrame(const Frame& f, bool sent);

class DatagramFlowFrame;
// The trace lines of the DATAGRAM_FLOW writer and parser, at trace level of the process
// logger by default; replaceable as above.
void SetFrameTraceLogger(FrameLogEnabled enabled, FrameLogWriter write);
void TraceDatagramFlowWrite(const DatagramFlowFrame& f);
void TraceDatagramFlowParse(const DatagramFlowFrame& f);

}  // namespace quic::wire
