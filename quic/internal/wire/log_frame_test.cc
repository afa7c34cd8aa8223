/*
 * Pins the exact text of the frame log lines and the conditions under which they appear. The first
 * test compares FrameLogLine with a table of expected strings. The second runs LogFrame under
 * pairs of library and process levels, with LibraryLevel holding the former and LogCapture the
 * latter for each case. The third writes and parses a datagram flow frame and reads the trace
 * lines those two steps leave behind.
 */
#include "quic/internal/wire/log_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"
#include "quic/internal/utils/log.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/goaway_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"

namespace quic::wire {
namespace {

// The expected lines were printed by the Go toolchain's fmt from records of the same shape.
TEST(LogFrameTest, LinesPerFrameKind) {
  // The frames are named locals because the table below keeps pointers to them; they must live
  // until the loop has run.
  StreamFrame stream;
  stream.StreamID = 5;
  stream.FinBit = true;
  stream.Offset = 1;
  // Three bytes from offset 1, which makes the printed length 0x3 and the end offset 0x4.
  stream.Data = {'a', 'b', 'c'};
  StopWaitingFrame sw;
  sw.LeastUnacked = 90;
  // Set for both stop-waiting cases, which shows that the received form drops it and not that it
  // was zero.
  sw.PacketNumberLen = 1;
  AckFrame ack;
  ack.PathID = 2;
  ack.LargestAcked = 12;
  ack.LowestAcked = 5;
  // Highest range first; the expected text keeps this order.
  ack.AckRanges = {{10, 12}, {5, 7}};
  ack.DelayTime = base::Duration::Microseconds(1500);
  // Leaves the ranges, path ID and delay at their defaults, to cover the nil list, "0x0" and "0s".
  // LargestAcked 300 prints as 0x12c.
  AckFrame plain;
  plain.LargestAcked = 300;
  plain.LowestAcked = 1;
  ClosePathFrame cp;
  cp.PathID = 3;
  cp.LargestAcked = 12;
  cp.LowestAcked = 5;
  cp.AckRanges = {{10, 12}, {5, 7}};
  AddAddressFrame aa;
  aa.IPVersion = 4;
  aa.Addr.ip = base::net::IP::V4(10, 0, 0, 1);
  aa.Addr.port = 443;
  RstStreamFrame rst;
  rst.StreamID = 5;
  rst.ErrorCode = 1;
  rst.ByteOffset = 0x100;
  ConnectionCloseFrame cc;
  cc.ErrorCode = 25;
  cc.ReasonPhrase = "No recent network activity.";
  GoawayFrame ga;
  ga.ErrorCode = 16;
  ga.LastGoodStream = 7;
  ga.ReasonPhrase = "bye";
  WindowUpdateFrame wu;
  // StreamID stays unset, and the expected line still shows it as 0x0: zero fields are not left
  // out.
  wu.ByteOffset = 0x10000;
  BlockedFrame bl;
  bl.StreamID = 5;
  PingFrame ping;
  ping.Code = 1;
  ping.SeqID = 7;
  PathsFrame paths;
  paths.MaxNumPaths = 255;
  paths.NumPaths = 2;
  paths.PathIDs = {1, 3};
  // Expected back as nanoseconds, 25000000 and 100000000.
  paths.RemoteRTTs = {base::Duration::Milliseconds(25), base::Duration::Milliseconds(100)};
  DatagramFlowFrame df;
  df.FlowID = 1;
  df.SeqNum = 2;
  df.AckPresent = true;
  df.DataLenPresent = true;
  // DataRealLength is left alone, so its expected value is 0x0 beside two bytes of data.
  df.Data = {'a', 'b'};
  // The quote inside the interface name checks that %#v escapes strings: it must come out with a
  // backslash before it.
  PathInfoFrame pi(1, 2, "[2001:db8::1]:4433", "wlan\"0");

  // One call of FrameLogLine and its whole result. The sent flag changes the arrow, and for the
  // stop-waiting frame the fields as well.
  struct Case {
    const Frame* f;
    bool sent;
    const char* line;
  } cases[] = {
      {&stream, true,
       "\t-> &wire.StreamFrame{StreamID: 5, FinBit: true, Offset: 0x1, Data length: 0x3, Offset + "
       "Data length: 0x4}"},
      {&sw, true, "\t-> &wire.StopWaitingFrame{LeastUnacked: 0x5a, PacketNumberLen: 0x1}"},
      {&sw, false, "\t<- &wire.StopWaitingFrame{LeastUnacked: 0x5a}"},
      {&ack, false,
       "\t<- &wire.AckFrame{PathID: 0x2, LargestAcked: 0xc, LowestAcked: 0x5, AckRanges: "
       "[]wire.AckRange{wire.AckRange{First:0xa, Last:0xc}, wire.AckRange{First:0x5, Last:0x7}}, "
       "DelayTime: 1.5ms}"},
      {&plain, true,
       "\t-> &wire.AckFrame{PathID: 0x0, LargestAcked: 0x12c, LowestAcked: 0x1, AckRanges: "
       "[]wire.AckRange(nil), DelayTime: 0s}"},
      {&cp, true,
       "\t-> &wire.ClosePathFrame{PathID: 0x3, LargestAcked: 0xc, LowestAcked: 0x5, AckRanges: "
       "[]wire.AckRange{wire.AckRange{First:0xa, Last:0xc}, wire.AckRange{First:0x5, Last:0x7}}}"},
      {&aa, false, "\t<- &wire.AddAddressFrame{IPVersion: 4, Addr: 10.0.0.1:443}"},
      {&rst, true, "\t-> &wire.RstStreamFrame{StreamID:0x5, ErrorCode:0x1, ByteOffset:0x100}"},
      {&cc, true,
       "\t-> &wire.ConnectionCloseFrame{ErrorCode:0x19, ReasonPhrase:\"No recent network "
       "activity.\"}"},
      {&ga, false,
       "\t<- &wire.GoawayFrame{ErrorCode:0x10, LastGoodStream:0x7, ReasonPhrase:\"bye\"}"},
      {&wu, false, "\t<- &wire.WindowUpdateFrame{StreamID:0x0, ByteOffset:0x10000}"},
      {&bl, false, "\t<- &wire.BlockedFrame{StreamID:0x5}"},
      {&ping, true, "\t-> &wire.PingFrame{Code:0x1, SeqID:0x7}"},
      {&paths, true,
       "\t-> &wire.PathsFrame{MaxNumPaths:0xff, NumPaths:0x2, PathIDs:[]protocol.PathID{0x1, 0x3}, "
       "RemoteRTTs:[]time.Duration{25000000, 100000000}}"},
      {&df, false,
       "\t<- &wire.DatagramFlowFrame{FlowID:0x1, SeqNum:0x2, AckPresent:true, "
       "EnhancementPresent:false, Timestamp:0x0, FragPresent:false, FragOffset:0x0, "
       "DataLenPresent:true, Data:[]uint8{0x61, 0x62}, DataRealLength:0x0}"},
      {&pi, true,
       "\t-> &wire.PathInfoFrame{PathID:0x1, Priority:0x2, LocalAddr:\"[2001:db8::1]:4433\", "
       "NIC:\"wlan\\\"0\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameLogLine(*c.f, c.sent), c.line);
}

// The library's own level, set for one test and put back afterwards.
class LibraryLevel {
 public:
  // The initializer list runs before the body, so old_ takes the level in force before the new one
  // is set.
  explicit LibraryLevel(utils::LogLevel level) : old_(utils::GetLogLevel()) {
    utils::SetLogLevelForTesting(level);
  }
  // Runs on every way out of the scope, including the return that a failed ASSERT makes, so later
  // tests start from the earlier level.
  ~LibraryLevel() { utils::SetLogLevelForTesting(old_); }

 private:
  utils::LogLevel old_;
};

// The two levels are judged differently. The process logger at trace still lets debug lines
// through, but the library must be at kDebug itself: kDebug2 prints nothing.
TEST(LogFrameTest, PrintsOnlyWhenBothLevelsAreDebug) {
  PingFrame ping;
  ping.Code = 2;
  const struct {
    utils::LogLevel library;
    base::LogLevel process;
    bool printed;
  } cases[] = {
      {utils::LogLevel::kDebug, base::LogLevel::kDebug, true},
      {utils::LogLevel::kDebug, base::LogLevel::kTrace, true},
      {utils::LogLevel::kDebug, base::LogLevel::kInfo, false},
      {utils::LogLevel::kDebug2, base::LogLevel::kDebug, false},
      {utils::LogLevel::kNothing, base::LogLevel::kTrace, false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the old level is back before the next case, on the continue
    // path too.
    LibraryLevel library(c.library);
    base::LogCapture log(c.process);
    LogFrame(ping, false);
    std::vector<base::LogCapture::Entry> e = log.Entries();
    if (!c.printed) {
      // The two numbers identify the failing pair of levels.
      EXPECT_TRUE(e.empty()) << static_cast<int>(c.library) << " " << static_cast<int>(c.process);
      continue;
    }
    // Must stop the test on a mismatch, as the next lines index the first entry.
    ASSERT_EQ(e.size(), 1u);
    // The entry is at debug level even where the process logger is set to trace.
    EXPECT_EQ(e[0].level, base::LogLevel::kDebug);
    EXPECT_EQ(e[0].msg, "\t<- &wire.PingFrame{Code:0x2, SeqID:0x0}");
  }
}

// Goes through the real writer and parser, so it also checks that each of them makes its trace
// call, once and in that order.
TEST(LogFrameTest, DatagramFlowTraceLines) {
  DatagramFlowFrame df;
  df.FlowID = 1;
  df.SeqNum = 2;
  df.AckPresent = true;
  df.DataLenPresent = true;
  df.Data = {'a', 'b'};
  base::Bytes b;
  std::vector<std::string> lines;
  {
    base::LogCapture log(base::LogLevel::kTrace);
    // The returned error tests true on failure, so ASSERT_FALSE here means the write succeeded.
    ASSERT_FALSE(df.Write(b, 39));
    base::ByteReader r(b);
    ASSERT_TRUE(ParseDatagramFlowFrame(r, 39).ok());
    lines = log.Messages();
  }
  {
    base::LogCapture log(base::LogLevel::kDebug);
    // b still holds the first frame, which does no harm because its bytes are not read again; only
    // the silence at debug level matters.
    ASSERT_FALSE(df.Write(b, 39));
    EXPECT_TRUE(log.Entries().empty());
  }
  // Printed by the Go toolchain's fmt with %+v of a pointer to a record of the same shape.
  const char* want =
      "DatagramFlowFrame: &{FlowID:1 SeqNum:2 AckPresent:true EnhancementPresent:false "
      "Timestamp:0 FragPresent:false FragOffset:0 DataLenPresent:true Data:[97 98] "
      "DataRealLength:0}";
  // Exactly one line from Write and one from Parse, checked before either is indexed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("Write ") + want);
  EXPECT_EQ(lines[1], std::string("Parse ") + want);
}

}  // namespace
}  // namespace quic::wire
