/*
 * Turns a frame into one line of debug text in Go's fmt notation. FrameLogLine picks the concrete
 * type from Kind(): five kinds have their own format strings, and nine go through Other, which
 * prints the whole record with %#v. For those nine, GoTypeName supplies the printed type name and
 * GoFields hands over the fields in order, so the same pair serves both %#v and the %+v of the
 * datagram trace functions. LogFrame tests both log levels before it asks for a line.
 */
#include "quic/internal/wire/log_frame.h"

#include "base/format.h"
#include "base/log.h"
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

// Record forms for %#v, with the peers' type names.
inline std::string_view GoTypeName(const AckRange*) { return "wire.AckRange"; }
// The visitor, not this function, decides the punctuation and number base: the same kind of list
// comes out as "First:0xa, Last:0xc" under %#v and as "FlowID:1 SeqNum:2" under %+v. The order of
// the calls is the order in the text.
template <class V>
void GoFields(V& v, const AckRange& r) {
  v.Field("First", r.First);
  v.Field("Last", r.Last);
}

namespace {

// A range list as the peers print it; their empty list is a nil slice.
struct RangeList {
  // Only a reference, so the wrapper must not outlive the frame's vector; it is built as a
  // temporary inside the Sprintf call that uses it.
  const std::vector<AckRange>& ranges;
};
void GoFormat(base::Formatter& f, const RangeList& l) {
  if (l.ranges.empty()) {
    f.out() += "[]wire.AckRange(nil)";
  } else {
    // A filled list goes back through the formatter, which prints each element by way of GoFields
    // above.
    f.Print(l.ranges);
  }
}

// Gives the IDs their own type name in the output: {1, 3} prints as "[]protocol.PathID{0x1, 0x3}".
// Unlike RangeList, an empty list prints as empty braces and not as nil.
struct PathIDList {
  const std::vector<protocol::PathID>& ids;
};
void GoFormat(base::Formatter& f, const PathIDList& l) {
  f.out() += "[]protocol.PathID{";
  for (size_t i = 0; i < l.ids.size(); ++i) {
    // The separator goes before each element except the first, so none trails the last one.
    if (i) f.out() += ", ";
    f.out() += base::Sprintf("%#x", l.ids[i]);
  }
  f.out() += '}';
}

// The frame behind a pointer, as %#v prints one: "&wire.PingFrame{...}".
template <class T>
struct Ptr {
  // A reference, so wrapping a frame copies nothing, and the frame must outlive the formatting
  // call.
  const T& frame;
};
template <class T>
void GoFormat(base::Formatter& f, const Ptr<T>& p) {
  // Printing the frame through the same formatter keeps the verb in force: %#v gives
  // "&wire.PingFrame{...}", while %+v leaves out the type name and gives "&{...}".
  f.out() += '&';
  f.Print(p.frame);
}

}  // namespace

// The pointer parameter is unnamed and unread; its type alone selects the overload, so no frame
// object is needed to get the name.
std::string_view GoTypeName(const RstStreamFrame*) { return "wire.RstStreamFrame"; }
template <class V>
void GoFields(V& v, const RstStreamFrame& f) {
  v.Field("StreamID", f.StreamID);
  v.Field("ErrorCode", f.ErrorCode);
  v.Field("ByteOffset", f.ByteOffset);
}
std::string_view GoTypeName(const ConnectionCloseFrame*) { return "wire.ConnectionCloseFrame"; }
template <class V>
void GoFields(V& v, const ConnectionCloseFrame& f) {
  v.Field("ErrorCode", f.ErrorCode);
  // Under %#v a string is quoted and escaped, so quotes inside a phrase can't be mistaken for its
  // end.
  v.Field("ReasonPhrase", f.ReasonPhrase);
}
std::string_view GoTypeName(const GoawayFrame*) { return "wire.GoawayFrame"; }
template <class V>
void GoFields(V& v, const GoawayFrame& f) {
  v.Field("ErrorCode", f.ErrorCode);
  v.Field("LastGoodStream", f.LastGoodStream);
  v.Field("ReasonPhrase", f.ReasonPhrase);
}
std::string_view GoTypeName(const WindowUpdateFrame*) { return "wire.WindowUpdateFrame"; }
template <class V>
void GoFields(V& v, const WindowUpdateFrame& f) {
  v.Field("StreamID", f.StreamID);
  v.Field("ByteOffset", f.ByteOffset);
}
std::string_view GoTypeName(const BlockedFrame*) { return "wire.BlockedFrame"; }
template <class V>
void GoFields(V& v, const BlockedFrame& f) {
  v.Field("StreamID", f.StreamID);
}
std::string_view GoTypeName(const PingFrame*) { return "wire.PingFrame"; }
template <class V>
void GoFields(V& v, const PingFrame& f) {
  v.Field("Code", f.Code);
  v.Field("SeqID", f.SeqID);
}
std::string_view GoTypeName(const PathsFrame*) { return "wire.PathsFrame"; }
template <class V>
void GoFields(V& v, const PathsFrame& f) {
  v.Field("MaxNumPaths", f.MaxNumPaths);
  v.Field("NumPaths", f.NumPaths);
  // Wrapped so that the text carries the PathID type name; the temporary lives until this Field
  // call returns.
  v.Field("PathIDs", PathIDList{f.PathIDs});
  // Durations print as nanosecond counts under %#v: 25 ms appears as 25000000.
  v.Field("RemoteRTTs", f.RemoteRTTs);
}
std::string_view GoTypeName(const DatagramFlowFrame*) { return "wire.DatagramFlowFrame"; }
template <class V>
void GoFields(V& v, const DatagramFlowFrame& f) {
  v.Field("FlowID", f.FlowID);
  v.Field("SeqNum", f.SeqNum);
  v.Field("AckPresent", f.AckPresent);
  v.Field("EnhancementPresent", f.EnhancementPresent);
  v.Field("Timestamp", f.Timestamp);
  v.Field("FragPresent", f.FragPresent);
  v.Field("FragOffset", f.FragOffset);
  v.Field("DataLenPresent", f.DataLenPresent);
  // Every payload byte is printed, so the line grows with the data; the stream line in
  // FrameLogLine gives lengths only.
  v.Field("Data", f.Data);
  // A field of its own, not computed from Data: a frame with two bytes of Data can still print 0
  // here.
  v.Field("DataRealLength", f.DataRealLength);
}

std::string_view GoTypeName(const PathInfoFrame*) { return "wire.PathInfoFrame"; }
template <class V>
void GoFields(V& v, const PathInfoFrame& f) {
  v.Field("PathID", f.PathID);
  v.Field("Priority", f.Priority);
  v.Field("LocalAddr", f.LocalAddr);
  v.Field("NIC", f.NIC);
}

namespace {

// The downcast is unchecked, so T must be the type that f.Kind() stands for; the switch in
// FrameLogLine is what guarantees it.
template <class T>
std::string Other(const Frame& f, const char* dir) {
  return base::Sprintf("\t%s %#v", dir, Ptr<T>{static_cast<const T&>(f)});
}

}  // namespace

std::string FrameLogLine(const Frame& f, bool sent) {
  const char* dir = sent ? "->" : "<-";
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // without a case. Until it gets one, such a kind falls to the generic line at the end.
  switch (f.Kind()) {
    case FrameKind::kStream: {
      const auto& s = static_cast<const StreamFrame&>(f);
      // The ID is decimal and the offsets are hex. The last number is the offset just past this
      // frame's data: offset 1 with 3 bytes gives 0x4.
      return base::Sprintf(
          "\t%s &wire.StreamFrame{StreamID: %d, FinBit: %t, Offset: 0x%x, Data length: 0x%x, "
          "Offset + Data length: 0x%x}",
          dir, s.StreamID, s.FinBit, s.Offset, s.DataLen(), s.Offset + s.DataLen());
    }
    case FrameKind::kStopWaiting: {
      const auto& s = static_cast<const StopWaitingFrame&>(f);
      // The packet number length is shown only for a sent frame; a received one prints
      // LeastUnacked alone, whatever PacketNumberLen holds.
      if (sent) {
        return base::Sprintf(
            "\t%s &wire.StopWaitingFrame{LeastUnacked: 0x%x, PacketNumberLen: 0x%x}", dir,
            s.LeastUnacked, s.PacketNumberLen);
      }
      return base::Sprintf("\t%s &wire.StopWaitingFrame{LeastUnacked: 0x%x}", dir, s.LeastUnacked);
    }
    case FrameKind::kAck: {
      const auto& a = static_cast<const AckFrame&>(f);
      // Ranges print in stored order. %s gives the delay in Go's duration form, so 1500
      // microseconds reads "1.5ms" and zero reads "0s".
      return base::Sprintf(
          "\t%s &wire.AckFrame{PathID: 0x%x, LargestAcked: 0x%x, LowestAcked: 0x%x, AckRanges: "
          "%#v, DelayTime: %s}",
          dir, a.PathID, a.LargestAcked, a.LowestAcked, RangeList{a.AckRanges}, a.DelayTime);
    }
    case FrameKind::kClosePath: {
      const auto& c = static_cast<const ClosePathFrame&>(f);
      return base::Sprintf(
          "\t%s &wire.ClosePathFrame{PathID: 0x%x, LargestAcked: 0x%x, LowestAcked: 0x%x, "
          "AckRanges: %#v}",
          dir, c.PathID, c.LargestAcked, c.LowestAcked, RangeList{c.AckRanges});
    }
    case FrameKind::kAddAddress: {
      const auto& a = static_cast<const AddAddressFrame&>(f);
      return base::Sprintf("\t%s &wire.AddAddressFrame{IPVersion: %d, Addr: %s}", dir, a.IPVersion,
                           a.Addr.String());
    }
    case FrameKind::kRstStream:
      return Other<RstStreamFrame>(f, dir);
    case FrameKind::kConnectionClose:
      return Other<ConnectionCloseFrame>(f, dir);
    case FrameKind::kGoaway:
      return Other<GoawayFrame>(f, dir);
    case FrameKind::kWindowUpdate:
      return Other<WindowUpdateFrame>(f, dir);
    case FrameKind::kBlocked:
      return Other<BlockedFrame>(f, dir);
    case FrameKind::kPing:
      return Other<PingFrame>(f, dir);
    case FrameKind::kPaths:
      return Other<PathsFrame>(f, dir);
    case FrameKind::kPathInfo:
      return Other<PathInfoFrame>(f, dir);
    case FrameKind::kDatagramFlow:
      return Other<DatagramFlowFrame>(f, dir);
    case FrameKind::kPadding:
    case FrameKind::kCongestionFeedback:
    case FrameKind::kUnknown:
      break;
  }
  // No frame record of these kinds exists; print the direction only.
  return base::Sprintf("\t%s &wire.Frame{}", dir);
}

void LogFrame(const Frame& f, bool sent) {
  // Checked before formatting: this runs for every frame of every packet.
  if (!utils::Debug() || !LOG_ENABLED(kDebug)) return;
  // The line is passed as an argument and not as the format, so a percent sign in a peer's reason
  // phrase is printed as it stands.
  LOG_DEBUG("%s", FrameLogLine(f, sent));
}

void TraceDatagramFlowWrite(const DatagramFlowFrame& f) {
  // Unlike LogFrame, this does not consult the library's own level.
  LOG_TRACE("Write DatagramFlowFrame: %+v", Ptr<DatagramFlowFrame>{f});
}

void TraceDatagramFlowParse(const DatagramFlowFrame& f) {
  LOG_TRACE("Parse DatagramFlowFrame: %+v", Ptr<DatagramFlowFrame>{f});
}

}  // namespace quic::wire
