// Opens into a pool buffer, then dispatches on each type byte. Parse errors of most frame
// kinds are re-wrapped with the kind's own code; the multipath frames pass theirs through.
#include "quic/packet_unpacker.h"

#include <span>

#include "base/format.h"
#include "base/log.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/add_address_frame.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/frame_pool.h"
#include "quic/internal/wire/goaway_frame.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/internal/wire/ping_frame.h"
#include "quic/internal/wire/rst_stream_frame.h"
#include "quic/internal/wire/stop_waiting_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/internal/wire/window_update_frame.h"
#include "quic/packet_buffer.h"
#include "quic/qerr/errors.h"

namespace quic {

namespace {

using ackhandler::FramePtr;

// No name of its own among the error codes.
constexpr qerr::ErrorCode kDatagramFlowDataError = 47;

// Gives a parser's failure the code of its frame kind and keeps the parser's text. A parsed value
// is moved into a shared frame; on failure `out` stays null.
template <typename T>
base::Error Wrapped(base::Result<T> r, qerr::ErrorCode code, FramePtr& out) {
  if (!r) return qerr::Error(code, r.error().Text());
  out = std::make_shared<T>(std::move(r).value());
  return {};
}

// Counterpart of Wrapped for parsers whose own error goes to the caller as it is, with no code put
// over it.
template <typename T>
base::Error AsIs(base::Result<T> r, FramePtr& out) {
  if (!r) return r.error();
  out = std::make_shared<T>(std::move(r).value());
  return {};
}

// Puts the pool buffer back on every way out of Unpack.
struct PooledBuffer {
  // Taken on construction, so a PooledBuffer in scope stands for exactly one buffer owed to the
  // pool.
  base::Bytes b = TakePacketBuffer();
  ~PooledBuffer() { PutPacketBuffer(std::move(b)); }
};

}  // namespace

// Convenience form for callers without a record of their own. It fills a fresh one through the
// virtual four-argument Unpack, and on failure hands back the error alone.
base::Result<UnpackedPacket> Unpacker::Unpack(base::ByteSpan headerBytes,
                                              const wire::PublicHeader& hdr,
                                              base::ByteSpan payload) {
  UnpackedPacket out;
  if (base::Error e = Unpack(headerBytes, hdr, payload, out)) return e;
  return out;
}

base::Error PacketUnpacker::Unpack(base::ByteSpan headerBytes, const wire::PublicHeader& hdr,
                                   base::ByteSpan payload, UnpackedPacket& out) {
  // Reset before the first return, so that an oversized packet or one that does not open leaves
  // nothing of the previous packet in the caller's record.
  out.frames.clear();
  out.encryptionLevel = protocol::EncryptionUnspecified;
  PooledBuffer buf;
  std::span<uint8_t> dst(buf.b.data(), buf.b.capacity());
  if (payload.size() > dst.size()) {
    // Larger than any datagram the sockets read: no buffer can hold it, so it cannot open.
    return qerr::Error(qerr::DecryptionFailure, "packet too large");
  }
  // The public header goes in as associated data and the packet number comes from `hdr`, so both
  // must be those the sender sealed with. The destination is cut to the payload's length, which
  // the check above has shown to fit.
  handshake::OpenResult opened =
      aead_.Open(dst.first(payload.size()), payload, hdr.PacketNumber, headerBytes);
  if (opened.error) {
    // The throttle limits the log line alone: the DecryptionFailure below is returned whether or
    // not this failure was logged.
    if (uint64_t held = 0; openFailureLog_.Allow(clock_.Now(), held)) {
      LOG_INFO("Unpack PN %d encLevel:%v err:%v%s", hdr.PacketNumber,
               protocol::EncryptionLevelString(opened.level), opened.error, HeldBackText(held));
    }
    return qerr::Error(qerr::DecryptionFailure, opened.error.Text());
  }
  // The plaintext may lie in `buf`, which returns to the pool when this function ends. Parsing
  // therefore has to finish within this call, and no frame may keep a view of the plaintext.
  return UnpackOpened(hdr, opened.plaintext, opened.level, out);
}

base::Error PacketUnpacker::UnpackOpened(const wire::PublicHeader& hdr, base::ByteSpan plaintext,
                                         protocol::EncryptionLevel level, UnpackedPacket& out) {
  // Needed again here because a packet opened by its reader comes in at this method, without
  // passing through Unpack's reset.
  out.frames.clear();
  out.encryptionLevel = protocol::EncryptionUnspecified;
  // Zero bytes of plaintext are an error, while a payload of nothing but padding succeeds with an
  // empty frame list.
  if (plaintext.empty()) return qerr::CodeError(qerr::MissingPayload);
  if (base::Error e = ParseFramesInto(plaintext, hdr, level, out.frames)) {
    // Frames parsed ahead of the bad one are dropped too: a PING followed by an unknown type
    // yields the error and no PING.
    out.frames.clear();
    return e;
  }
  // Set last, so a level other than Unspecified tells the caller that the whole payload parsed.
  out.encryptionLevel = level;
  return {};
}

// Skips the MissingPayload check of UnpackOpened: an empty plaintext gives an empty list here, not
// an error.
base::Result<ackhandler::FrameList> PacketUnpacker::ParseFrames(
    base::ByteSpan plaintext, const wire::PublicHeader& hdr,
    protocol::EncryptionLevel level) const {
  ackhandler::FrameList fs;
  if (base::Error e = ParseFramesInto(plaintext, hdr, level, fs)) return e;
  return fs;
}

// Stops at the first error and leaves the frames appended so far in `fs`; UnpackOpened clears them
// and ParseFrames discards its list. The type byte is peeked at, not consumed, so each frame
// parser starts with the reader still on it.
base::Error PacketUnpacker::ParseFramesInto(base::ByteSpan plaintext,
                                            const wire::PublicHeader& hdr,
                                            protocol::EncryptionLevel level,
                                            ackhandler::FrameList& fs) const {
  base::ByteReader r(plaintext);
  // Ends when the reader is used up, so each round has to move it forward. Padding moves it by one
  // byte: three padding bytes take three rounds and add no frame.
  while (r.Len() > 0) {
    const uint8_t typeByte = r.Rest()[0];
    if (typeByte == wire::kPaddingType) {
      uint8_t pad;
      // The result can be ignored, since the loop condition has just shown that a byte is left.
      r.ReadByte(pad);
      continue;
    }
    FramePtr frame;
    base::Error err;
    switch (wire::FrameKindOf(typeByte)) {
      case wire::FrameKind::kStream: {
        // Parsed data lands in a pooled frame, back to the pool with its last holder.
        std::shared_ptr<wire::StreamFrame> f = wire::GetSharedStreamFrame();
        // Malformed data is reported before the encryption check below, which needs the parsed
        // stream ID.
        if (base::Error e = wire::ParseStreamFrameInto(r, version_, *f)) {
          return qerr::Error(qerr::InvalidStreamData, e.Text());
        }
        // Stream 1 is the one stream allowed at the unencrypted level. Stream 3 at level 1 is
        // refused, while at level 2 it passes, as does stream 1 at either.
        if (f->StreamID != 1 && level <= protocol::EncryptionUnencrypted) {
          return qerr::Error(qerr::UnencryptedStreamData,
                             base::Sprintf("received unencrypted stream data on stream %d",
                                           f->StreamID));
        }
        frame = std::move(f);
        break;
      }
      case wire::FrameKind::kAck:
        err = Wrapped(wire::ParseAckFrame(r, version_), qerr::InvalidAckData, frame);
        break;
      case wire::FrameKind::kDatagramFlow:
        err = Wrapped(wire::ParseDatagramFlowFrame(r, version_), kDatagramFlowDataError, frame);
        break;
      // Returned as a plain error without a QUIC code, and the frame's bytes are not read.
      case wire::FrameKind::kCongestionFeedback:
        return base::Error::New(kCongestionFeedbackText);
      case wire::FrameKind::kRstStream:
        err = Wrapped(wire::ParseRstStreamFrame(r, version_), qerr::InvalidRstStreamData, frame);
        break;
      case wire::FrameKind::kConnectionClose:
        err = Wrapped(wire::ParseConnectionCloseFrame(r, version_),
                        qerr::InvalidConnectionCloseData, frame);
        break;
      case wire::FrameKind::kGoaway:
        err = Wrapped(wire::ParseGoawayFrame(r, version_), qerr::InvalidGoawayData, frame);
        break;
      case wire::FrameKind::kWindowUpdate:
        err = Wrapped(wire::ParseWindowUpdateFrame(r, version_), qerr::InvalidWindowUpdateData, frame);
        break;
      case wire::FrameKind::kBlocked:
        err = Wrapped(wire::ParseBlockedFrame(r, version_), qerr::InvalidBlockedData, frame);
        break;
      // Unlike the other parsers, this one also needs the number of the packet that carries the
      // frame and that number's encoded length, so `hdr` must belong to this plaintext.
      case wire::FrameKind::kStopWaiting:
        err = Wrapped(
            wire::ParseStopWaitingFrame(r, hdr.PacketNumber, hdr.PacketNumberLen, version_),
            qerr::InvalidStopWaitingData, frame);
        break;
      // PING takes the same way out as the multipath frames: its parser's error keeps its own
      // form.
      case wire::FrameKind::kPing:
        err = AsIs(wire::ParsePingFrame(r, version_), frame);
        break;
      case wire::FrameKind::kAddAddress:
        err = AsIs(wire::ParseAddAddressFrame(r, version_), frame);
        break;
      case wire::FrameKind::kClosePath: {
        wire::ClosePathParse p = wire::ParseClosePathFrame(r, version_);
        // Bad ack ranges are tolerated if the parser still delivered a frame; any other error, or
        // a ranges error without a frame, ends the packet. The frame is dereferenced below, so
        // this condition must keep asking for it.
        if (p.error && !(wire::IsClosePathRangesError(p.error) && p.frame)) return p.error;
        if (p.error) {
          LOG_DEBUG("recevived ClosePathFrame with invalid ack ranges, should ignore this error.");
        }
        frame = std::make_shared<wire::ClosePathFrame>(std::move(*p.frame));
        break;
      }
      case wire::FrameKind::kPaths:
        err = AsIs(wire::ParsePathsFrame(r, version_), frame);
        break;
      // Parsed in place into the shared frame, which is why the error comes back directly and not
      // through `err`.
      case wire::FrameKind::kPathInfo: {
        auto f = std::make_shared<wire::PathInfoFrame>();
        if (base::Error e = wire::ParsePathInfoFrame(r, version_, *f)) return e;
        frame = std::move(f);
        break;
      }
      // The length of an unknown frame cannot be told, so the rest of the payload cannot be parsed
      // either. The byte prints without a leading zero: 0x0a gives "0xa".
      default:
        return qerr::Error(qerr::InvalidFrameData,
                           base::Sprintf("unknown type byte 0x%x", typeByte));
    }
    // Set by the cases that use Wrapped or AsIs; the others return their errors themselves. Past
    // this line `frame` is non-null, which users of the list rely on when they dereference its
    // entries.
    if (err) return err;
    fs.push_back(std::move(frame));
  }
  return {};
}

}  // namespace quic
