// Where the packet packer takes STREAM frames and BLOCKED frames from: the session's stream
// framer in production (FramerFrameSource), a scripted source in tests.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/blocked_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/stream_framer.h"

namespace quic {

class PackerFrameSource {
 public:
  using StreamFramePtr = std::shared_ptr<wire::StreamFrame>;
  using StreamFrameList = StreamFramer::StreamFrameList;
  virtual ~PackerFrameSource() = default;
  // STREAM frames taking at most maxBytes of the packet numbered packetNumber, in packet order.
  virtual StreamFrameList PopStreamFrames(protocol::PathID path,
                                          protocol::PacketNumber largestAcked,
                                          protocol::PacketNumber packetNumber,
                                          protocol::ByteCount maxBytes) = 0;
  virtual bool HasCryptoStreamFrame(protocol::PathID path) = 0;
  virtual StreamFramePtr PopCryptoStreamFrame(protocol::PathID path,
                                              protocol::PacketNumber packetNumber,
                                              protocol::ByteCount maxBytes) = 0;
  // Oldest first; none when no BLOCKED frame waits.
  virtual std::optional<wire::BlockedFrame> PopBlockedFrame() = 0;
};

// The stream framer as a frame source. The framer must outlive it.
class FramerFrameSource : public PackerFrameSource {
 public:
  explicit FramerFrameSource(StreamFramer& framer) : framer_(framer) {}
  StreamFrameList PopStreamFrames(protocol::PathID path, protocol::PacketNumber largestAcked,
                                  protocol::PacketNumber packetNumber,
                                  protocol::ByteCount maxBytes) override {
    return framer_.PopStreamFrames(path, largestAcked, packetNumber, maxBytes);
  }
  bool HasCryptoStreamFrame(protocol::PathID path) override {
    return framer_.HasCryptoStreamFrame(path);
  }
  StreamFramePtr PopCryptoStreamFrame(protocol::PathID path, protocol::PacketNumber packetNumber,
                                      protocol::ByteCount maxBytes) override {
    return framer_.PopCryptoStreamFrame(path, packetNumber, maxBytes);
  }
  std::optional<wire::BlockedFrame> PopBlockedFrame() override { return framer_.PopBlockedFrame(); }

 private:
  StreamFramer& framer_;
};

}  // namespace quic
