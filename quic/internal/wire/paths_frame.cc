/*
 * Encodes a three-byte header, then three bytes per path: the ID and the round-trip time in
 * microseconds as a 16-bit float, in the version's byte order.
 */
#include "quic/internal/wire/paths_frame.h"

#include <algorithm>

#include "quic/internal/protocol/byte_order.h"
#include "quic/internal/wire/frame_types.h"

namespace quic::wire {

base::Error PathsFrame::Write(base::Bytes& b, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  b.push_back(kPathsType);
  b.push_back(MaxNumPaths);
  b.push_back(NumPaths);
  // Checked after the header is appended, so on either mismatch error b keeps three extra bytes.
  if (NumPaths != PathIDs.size()) {
    return base::Error::New("PathsFrame: number of paths advertised and # of paths do not match");
  }
  if (PathIDs.size() != RemoteRTTs.size()) {
    return base::Error::New(
        "PathsFrame: number of paths IDs and number of remote RTTs do not match");
  }
  for (size_t i = 0; i < PathIDs.size(); ++i) {
    b.push_back(PathIDs[i]);
    int64_t us = RemoteRTTs[i].Micros();
    // A negative time is sent as 0; cast directly, it would become a huge unsigned value.
    bo.WriteUfloat16(b, us > 0 ? static_cast<uint64_t>(us) : 0);
  }
  return {};
}

base::Result<PathsFrame> ParsePathsFrame(base::ByteReader& r, protocol::VersionNumber version) {
  const auto& bo = protocol::GetByteOrder(version);
  uint8_t type;
  if (!r.ReadByte(type)) return base::Error::EOF_();
  PathsFrame f;
  if (!r.ReadByte(f.MaxNumPaths) || !r.ReadByte(f.NumPaths)) return base::Error::EOF_();
  if (f.NumPaths > f.MaxNumPaths) {
    return base::Error::New("PathsFrame: more paths than the maximum enabled");
  }
  // Caps the reservation by what the input can hold: a count of 255 with 6 bytes left reserves 2
  // entries. The loop still reads NumPaths entries and returns EOF when they run out.
  const size_t fit = std::min<size_t>(f.NumPaths, r.Len() / 3);
  f.PathIDs.reserve(fit);
  f.RemoteRTTs.reserve(fit);
  for (unsigned i = 0; i < f.NumPaths; ++i) {
    uint8_t id;
    if (!r.ReadByte(id)) return base::Error::EOF_();
    auto rtt = bo.ReadUfloat16(r);
    if (!rtt.ok()) return rtt.error();
    f.PathIDs.push_back(id);
    f.RemoteRTTs.push_back(base::Duration::Microseconds(static_cast<int64_t>(*rtt)));
  }
  return f;
}

}  // namespace quic::wire
