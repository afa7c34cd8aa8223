// The loss-recovery record of one sent packet, the frame classifications that decide what a
// record keeps and whether it counts as retransmittable, and the ordered list that holds
// such records (a path's sent history and its reinjection list).
//
// Records, lists and classifications are plain values with no locking: they belong to the
// session's event loop like the handler that keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/inline_vector.h"
#include "base/time.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame.h"

namespace quic::ackhandler {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumber;
using protocol::PacketType;

// Frames are shared: a record, its copies on the reinjection list and the scheduler that
// re-queues them for retransmission all see the same frame objects.
using FramePtr = std::shared_ptr<wire::Frame>;
// A packet carries a few frames (STOP_WAITING, ACK, a control frame, STREAM): held inline, a
// packet's list costs no allocation on its way from the packer to the sent history.
using FrameList = base::InlineVector<FramePtr, 4>;

// Bits of Packet::PacketFlags.
inline constexpr uint8_t PacketFlagTrack = 0x1;       // record for acknowledgement
inline constexpr uint8_t PacketFlagRetransmit = 0x2;  // when lost: retransmit, else reinject
inline constexpr uint8_t PacketFlagsDefault = PacketFlagTrack | PacketFlagRetransmit;

struct Packet {
  ::quic::protocol::PacketNumber PacketNumber = 0;
  ::quic::protocol::PacketType PacketType = 0;
  // On recording the frames that need no retransmission are removed.
  FrameList Frames;
  // Sealed size on the wire: header, payload and AEAD tag, without IP and UDP headers.
  ByteCount Length = 0;
  ::quic::protocol::EncryptionLevel EncryptionLevel = 0;
  // Set by the handler when it records the packet.
  base::Time SendTime;
  uint8_t PacketFlags = PacketFlagsDefault;
  // Its frames went to the other paths once when its path failed; a later failure of the
  // same path does not send them there again.
  bool Requeued = false;

  // The first frame of a deciding type decides (see IsRetransmittable in packet.cc).
  bool IsRetransmittable() const;
  // The frames except ACK, STOP_WAITING and PING, in their order.
  FrameList GetFramesForRetransmission() const;
  // The congestion controller's view of this record.
  protocol::Packet ToPacket() const;
};

// Every frame except ACK, STOP_WAITING, PING and DATAGRAM_FLOW without AckPresent.
bool IsFrameRetransmittable(const wire::Frame& f);
// Every frame except ACK, PING, WINDOW_UPDATE and DATAGRAM_FLOW without AckPresent.
bool IsLastSendTimeFrame(const wire::Frame& f);
// At least one retransmittable frame (the receiving side's ACK thresholds).
bool HasRetransmittableFrames(const FrameList& frames);
// Receiving side, on the first frame of a packet: false for a PING (any code) or a
// DATAGRAM_FLOW without AckPresent; true otherwise, also without frames.
bool ShouldTrackFrame(const FrameList& frames);
// Receiving side: false for a PING that is not a reply (code 2) or a DATAGRAM_FLOW without
// AckPresent; true otherwise, also without frames.
bool ShouldUpdateRcvTime(const FrameList& frames);

// Removes the frames that need no retransmission, keeping the order of the rest; true when some
// frame was a last-send-time frame.
bool stripNonRetransmittableFrames(FrameList& frames);

class PacketList;

// One element of a PacketList. Elements are handed out as shared handles, so a handle stays
// valid after its element was removed (it then belongs to no list and Next/Prev are null).
class PacketElement {
 public:
  Packet Value;

  // Null at either end, and once the element was removed.
  std::shared_ptr<PacketElement> Next() const;
  std::shared_ptr<PacketElement> Prev() const;
  // The list the element belongs to; null once removed.
  const PacketList* List() const { return list_; }

 private:
  friend class PacketList;
  PacketElement* next_ = nullptr;
  PacketElement* prev_ = nullptr;
  PacketList* list_ = nullptr;
  // The list's ownership of the element while it is linked; empty for the sentinel.
  std::shared_ptr<PacketElement> self_;
};

using PacketElementPtr = std::shared_ptr<PacketElement>;

// A doubly linked list of records with a sentinel element, keeping its length. All
// operations take constant time except the two list-joining ones. Operations given an element
// of another list (or a removed one) do nothing and return null where they return an element.
class PacketList {
 public:
  PacketList();
  ~PacketList();
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;

  // Empties the list.
  PacketList& Init();
  size_t Len() const { return len_; }
  // Null when empty.
  PacketElementPtr Front() const;
  PacketElementPtr Back() const;

  // Returns the element's record (a copy); the list changes only when `e` belongs to it.
  Packet Remove(const PacketElementPtr& e);
  PacketElementPtr PushFront(Packet v);
  PacketElementPtr PushBack(Packet v);
  PacketElementPtr InsertBefore(Packet v, const PacketElementPtr& mark);
  PacketElementPtr InsertAfter(Packet v, const PacketElementPtr& mark);
  void MoveToFront(const PacketElementPtr& e);
  void MoveToBack(const PacketElementPtr& e);
  void MoveBefore(const PacketElementPtr& e, const PacketElementPtr& mark);
  void MoveAfter(const PacketElementPtr& e, const PacketElementPtr& mark);
  // Copies of all records of `other` (which may be this list), keeping their order.
  void PushBackList(const PacketList& other);
  void PushFrontList(const PacketList& other);

 private:
  friend class PacketElement;
  PacketElement* Insert(PacketElementPtr e, PacketElement* at);
  void Unlink(PacketElement* e);
  void Relink(PacketElement* e, PacketElement* at);
  static PacketElementPtr Handle(PacketElement* e);

  PacketElement root_;
  size_t len_ = 0;
};

}  // namespace quic::ackhandler
