/*
 * Classifies frames for acknowledgement handling and keeps packets in a doubly linked list. The
 * list is a ring around the sentinel root_, which holds no packet. A linked element owns itself
 * through self_, so it lives while linked even if nobody holds a handle, and taking it out must
 * reset self_. list_ names the list an element is in and is null after removal, which is how the
 * methods turn away stale or foreign handles.
 */
#include "quic/ackhandler/packet.h"

#include "base/thread_block_cache.h"
#include "quic/internal/wire/datagram_flow_frame.h"
#include "quic/internal/wire/ping_frame.h"

namespace quic::ackhandler {

namespace {

using wire::FrameKind;

// The cast is valid only for a kDatagramFlow frame, so callers test Kind() first.
bool DatagramAckPresent(const wire::Frame& f) {
  return static_cast<const wire::DatagramFlowFrame&>(f).AckPresent;
}

}  // namespace

// Kinds not named here count as retransmittable, a new kind included.
bool IsFrameRetransmittable(const wire::Frame& f) {
  switch (f.Kind()) {
    case FrameKind::kAck:
    case FrameKind::kStopWaiting:
    case FrameKind::kPing:
      return false;
    case FrameKind::kDatagramFlow:
      return DatagramAckPresent(f);
    default:
      return true;
  }
}

// Differs from IsFrameRetransmittable in two kinds: kStopWaiting counts here, and kWindowUpdate
// does not.
bool IsLastSendTimeFrame(const wire::Frame& f) {
  switch (f.Kind()) {
    case FrameKind::kAck:
    case FrameKind::kPing:
    case FrameKind::kWindowUpdate:
      return false;
    case FrameKind::kDatagramFlow:
      return DatagramAckPresent(f);
    default:
      return true;
  }
}

bool HasRetransmittableFrames(const FrameList& frames) {
  for (const auto& f : frames) {
    if (f && IsFrameRetransmittable(*f)) return true;
  }
  return false;
}

// Only the first frame decides; an empty list or a null first frame gives true.
bool ShouldTrackFrame(const FrameList& frames) {
  if (frames.empty() || !frames.front()) return true;
  const wire::Frame& f = *frames.front();
  switch (f.Kind()) {
    case FrameKind::kPing:
      return false;
    case FrameKind::kDatagramFlow:
      return DatagramAckPresent(f);
    default:
      return true;
  }
}

// Decides like ShouldTrackFrame, except that a ping carrying kPingReply counts.
bool ShouldUpdateRcvTime(const FrameList& frames) {
  if (frames.empty() || !frames.front()) return true;
  const wire::Frame& f = *frames.front();
  switch (f.Kind()) {
    case FrameKind::kPing:
      return static_cast<const wire::PingFrame&>(f).Code == wire::kPingReply;
    case FrameKind::kDatagramFlow:
      return DatagramAckPresent(f);
    default:
      return true;
  }
}

bool stripNonRetransmittableFrames(FrameList& frames) {
  // The kept frames move forward in the list itself: recording a packet copies no frame pointer.
  bool lastSendTime = false;
  size_t kept = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i]) continue;
    // Tested before the frame can be dropped, since a kStopWaiting frame sets the flag and is then
    // removed. The list {kAck, kStream, kStopWaiting, kWindowUpdate} becomes {kStream,
    // kWindowUpdate} and the result is true.
    if (IsLastSendTimeFrame(*frames[i])) lastSendTime = true;
    if (!IsFrameRetransmittable(*frames[i])) continue;
    // The test avoids moving a frame onto itself.
    if (kept != i) frames[kept] = std::move(frames[i]);
    ++kept;
  }
  while (frames.size() > kept) frames.pop_back();
  return lastSendTime;
}

// Works from a list of accepted kinds, the reverse of IsFrameRetransmittable: a kind not named
// here does not count. A datagram flow frame goes by the packet's own flag instead of AckPresent.
bool Packet::IsRetransmittable() const {
  for (const auto& f : Frames) {
    if (!f) continue;
    switch (f->Kind()) {
      case FrameKind::kWindowUpdate:
      case FrameKind::kStream:
      case FrameKind::kBlocked:
      case FrameKind::kAddAddress:
      case FrameKind::kPaths:
      case FrameKind::kRstStream:
      case FrameKind::kGoaway:
        return true;
      case FrameKind::kDatagramFlow:
        return (PacketFlags & PacketFlagRetransmit) != 0;
      default:
        break;
    }
  }
  return false;
}

// The packet keeps its frames, and the result points to the same ones. Datagram flow frames are
// included whatever their AckPresent says.
FrameList Packet::GetFramesForRetransmission() const {
  FrameList out;
  out.reserve(Frames.size());
  for (const auto& f : Frames) {
    if (!f) continue;
    switch (f->Kind()) {
      case FrameKind::kAck:
      case FrameKind::kStopWaiting:
      case FrameKind::kPing:
        break;
      default:
        out.push_back(f);
    }
  }
  return out;
}

protocol::Packet Packet::ToPacket() const {
  protocol::Packet p;
  p.PacketNumber = PacketNumber;
  p.PacketType = PacketType;
  p.Length = Length;
  p.SendTime = SendTime;
  return p;
}

// ---- PacketList ----

namespace {

// One element per sent packet: from the thread's block cache rather than the heap.
PacketElementPtr NewElement() {
  // allocate_shared puts the element and its reference count into one block.
  return std::allocate_shared<PacketElement>(base::ThreadBlockAllocator<PacketElement>{});
}

}  // namespace

std::shared_ptr<PacketElement> PacketElement::Next() const {
  // The sentinel marks the end and is not handed out; a removed element has no neighbours to
  // offer.
  if (list_ == nullptr || next_ == &list_->root_) return nullptr;
  return next_->self_;
}

std::shared_ptr<PacketElement> PacketElement::Prev() const {
  if (list_ == nullptr || prev_ == &list_->root_) return nullptr;
  return prev_->self_;
}

// An empty ring points at itself, so linking and unlinking need no null checks.
PacketList::PacketList() { root_.next_ = root_.prev_ = &root_; }

// Linked elements hold themselves through self_, so without this they would not be freed.
PacketList::~PacketList() { Init(); }

PacketList& PacketList::Init() {
  // Unlink one by one: handles held elsewhere must see a removed element.
  PacketElement* e = root_.next_;
  for (size_t i = 0; i < len_ && e != &root_; ++i) {
    PacketElement* next = e->next_;
    e->next_ = e->prev_ = nullptr;
    e->list_ = nullptr;
    e->self_.reset();  // may free e
    e = next;
  }
  root_.next_ = root_.prev_ = &root_;
  len_ = 0;
  return *this;
}

PacketElementPtr PacketList::Handle(PacketElement* e) { return e ? e->self_ : nullptr; }

// The length is tested because in an empty list root_.next_ is the sentinel, not an element.
PacketElementPtr PacketList::Front() const { return len_ == 0 ? nullptr : root_.next_->self_; }

PacketElementPtr PacketList::Back() const { return len_ == 0 ? nullptr : root_.prev_->self_; }

// Links `e` right after `at`, which may be the sentinel to make it the first. `e` must not be in a
// list already. The raw pointer is taken before the move empties `e`.
PacketElement* PacketList::Insert(PacketElementPtr e, PacketElement* at) {
  PacketElement* raw = e.get();
  raw->prev_ = at;
  raw->next_ = at->next_;
  at->next_->prev_ = raw;
  at->next_ = raw;
  raw->list_ = this;
  raw->self_ = std::move(e);
  ++len_;
  return raw;
}

// Leaves self_ set, because resetting it here might free the element; the caller does that last.
void PacketList::Unlink(PacketElement* e) {
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->next_ = e->prev_ = nullptr;
  e->list_ = nullptr;
  --len_;
}

void PacketList::Relink(PacketElement* e, PacketElement* at) {
  // Happens when MoveBefore is given an element already right before its mark; going on would link
  // it to itself.
  if (e == at) return;
  // The element stays in this list, so len_, list_ and self_ are left alone.
  e->prev_->next_ = e->next_;
  e->next_->prev_ = e->prev_;
  e->prev_ = at;
  e->next_ = at->next_;
  at->next_->prev_ = e;
  at->next_ = e;
}

Packet PacketList::Remove(const PacketElementPtr& e) {
  if (!e) return Packet{};
  // The value is copied and returned even when the element is not in this list; only the unlinking
  // depends on that.
  Packet v = e->Value;
  if (e->list_ == this) {
    Unlink(e.get());
    e->self_.reset();  // the caller's handle keeps it alive
  }
  return v;
}

PacketElementPtr PacketList::PushFront(Packet v) {
  auto e = NewElement();
  e->Value = std::move(v);
  return Handle(Insert(std::move(e), &root_));
}

PacketElementPtr PacketList::PushBack(Packet v) {
  auto e = NewElement();
  e->Value = std::move(v);
  // root_.prev_ is the last element, or the sentinel itself when the list is empty.
  return Handle(Insert(std::move(e), root_.prev_));
}

PacketElementPtr PacketList::InsertBefore(Packet v, const PacketElementPtr& mark) {
  // A mark that was removed or belongs to another list gives null, and nothing is inserted.
  if (!mark || mark->list_ != this) return nullptr;
  auto e = NewElement();
  e->Value = std::move(v);
  return Handle(Insert(std::move(e), mark->prev_));
}

PacketElementPtr PacketList::InsertAfter(Packet v, const PacketElementPtr& mark) {
  if (!mark || mark->list_ != this) return nullptr;
  auto e = NewElement();
  e->Value = std::move(v);
  return Handle(Insert(std::move(e), mark.get()));
}

void PacketList::MoveToFront(const PacketElementPtr& e) {
  if (!e || e->list_ != this || root_.next_ == e.get()) return;
  Relink(e.get(), &root_);
}

void PacketList::MoveToBack(const PacketElementPtr& e) {
  if (!e || e->list_ != this || root_.prev_ == e.get()) return;
  Relink(e.get(), root_.prev_);
}

void PacketList::MoveBefore(const PacketElementPtr& e, const PacketElementPtr& mark) {
  // Both elements must be in this list, since relinking across lists would leave both lengths
  // wrong.
  if (!e || !mark || e == mark || e->list_ != this || mark->list_ != this) return;
  Relink(e.get(), mark->prev_);
}

void PacketList::MoveAfter(const PacketElementPtr& e, const PacketElementPtr& mark) {
  if (!e || !mark || e == mark || e->list_ != this || mark->list_ != this) return;
  Relink(e.get(), mark.get());
}

void PacketList::PushBackList(const PacketList& other) {
  // Counted up front so that joining a list to itself ends.
  size_t n = other.len_;
  const PacketElement* e = other.root_.next_;
  // Pushes copies, so `other` keeps its own elements.
  for (size_t i = 0; i < n; ++i, e = e->next_) PushBack(e->Value);
}

void PacketList::PushFrontList(const PacketList& other) {
  size_t n = other.len_;
  const PacketElement* e = other.root_.prev_;
  // Walks from the back so that the order survives: putting 3, 4 in front of 1, 2 pushes 4 and
  // then 3, giving 3, 4, 1, 2.
  for (size_t i = 0; i < n; ++i, e = e->prev_) PushFront(e->Value);
}

}  // namespace quic::ackhandler
