/*
 * Checks the frame classification rules, a record's derived views and the linked list of records
 * against fixed expectations. Make and Frames build frames from short names, and the
 * classification tests pass them to the free functions directly or inside a Packet. The list tests
 * use records that differ only in PacketNumber, built by P, and read a list back through Numbers,
 * which also verifies its length and its links in both directions. Frames are compared by pointer
 * where identity matters, because lists share frame objects instead of cloning them.
 */
#include "quic/ackhandler/packet.h"

#include <gtest/gtest.h>

#include <string>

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

namespace quic::ackhandler {
namespace {

// Builds a default frame for a name; the suffixed ping and datagram names also set the one field
// their classification depends on. An unknown name records a failure and returns null, which the
// table test would then dereference, so a new row needs its branch here first.
FramePtr Make(const std::string& name) {
  if (name == "ack") return std::make_shared<wire::AckFrame>();
  if (name == "stop_waiting") return std::make_shared<wire::StopWaitingFrame>();
  if (name == "ping") return std::make_shared<wire::PingFrame>();
  if (name == "ping_reply") {
    auto p = std::make_shared<wire::PingFrame>();
    p->Code = wire::kPingReply;
    return p;
  }
  if (name == "ping_request") {
    auto p = std::make_shared<wire::PingFrame>();
    p->Code = wire::kPingRequest;
    return p;
  }
  if (name == "datagram") return std::make_shared<wire::DatagramFlowFrame>();
  if (name == "datagram_ack") {
    auto d = std::make_shared<wire::DatagramFlowFrame>();
    d->AckPresent = true;
    return d;
  }
  if (name == "window_update") return std::make_shared<wire::WindowUpdateFrame>();
  if (name == "stream") return std::make_shared<wire::StreamFrame>();
  if (name == "blocked") return std::make_shared<wire::BlockedFrame>();
  if (name == "add_address") return std::make_shared<wire::AddAddressFrame>();
  if (name == "paths") return std::make_shared<wire::PathsFrame>();
  if (name == "rst_stream") return std::make_shared<wire::RstStreamFrame>();
  if (name == "goaway") return std::make_shared<wire::GoawayFrame>();
  if (name == "connection_close") return std::make_shared<wire::ConnectionCloseFrame>();
  if (name == "close_path") return std::make_shared<wire::ClosePathFrame>();
  if (name == "path_info") return std::make_shared<wire::PathInfoFrame>();
  ADD_FAILURE() << "unknown frame " << name;
  return nullptr;
}

// Each call creates new frame objects in the order of the names, so two lists built from the same
// names never share a frame.
FrameList Frames(std::initializer_list<const char*> names) {
  FrameList out;
  for (const char* n : names) out.push_back(Make(n));
  return out;
}

// One row of expectations for a single frame, with a column for each predicate, because the
// predicates draw their lines in different places.
struct FrameClassCase {
  const char* frame;
  bool retransmittableFrame;
  bool lastSendTime;
  bool packetRetransmittable;  // a record holding only this frame, flags 3
  bool forRetransmission;
  bool track;      // as a received packet's first frame
  bool updateRcv;  // likewise
};

TEST(FrameClassification, Table) {
  // The rows whose columns disagree matter most. A stop_waiting counts only for the last send
  // time, a window_update only as retransmittable. A plain datagram is no retransmittable frame,
  // yet GetFramesForRetransmission keeps it. The last three are retransmittable frames that still
  // leave a record holding nothing else not retransmittable.
  const FrameClassCase cases[] = {
      {"ack", false, false, false, false, true, true},
      {"stop_waiting", false, true, false, false, true, true},
      {"ping_request", false, false, false, false, false, false},
      {"ping_reply", false, false, false, false, false, true},
      {"ping", false, false, false, false, false, false},
      {"datagram", false, false, true, true, false, false},
      {"datagram_ack", true, true, true, true, true, true},
      {"window_update", true, false, true, true, true, true},
      {"stream", true, true, true, true, true, true},
      {"blocked", true, true, true, true, true, true},
      {"add_address", true, true, true, true, true, true},
      {"paths", true, true, true, true, true, true},
      {"rst_stream", true, true, true, true, true, true},
      {"goaway", true, true, true, true, true, true},
      {"connection_close", true, true, false, true, true, true},
      {"close_path", true, true, false, true, true, true},
      {"path_info", true, true, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    FramePtr f = Make(c.frame);
    EXPECT_EQ(IsFrameRetransmittable(*f), c.retransmittableFrame);
    EXPECT_EQ(IsLastSendTimeFrame(*f), c.lastSendTime);
    Packet p;
    // The record keeps its default flags, so both bits are set; packetRetransmittable holds only
    // under that condition.
    p.Frames = {f};
    EXPECT_EQ(p.IsRetransmittable(), c.packetRetransmittable);
    EXPECT_EQ(p.GetFramesForRetransmission().size(), c.forRetransmission ? 1u : 0u);
    EXPECT_EQ(ShouldTrackFrame(p.Frames), c.track);
    EXPECT_EQ(ShouldUpdateRcvTime(p.Frames), c.updateRcv);
    EXPECT_EQ(HasRetransmittableFrames(p.Frames), c.retransmittableFrame);
  }
}

// Without frames there is nothing to exclude the packet from tracking, and nothing to make it
// retransmittable either, even with the default flags of an empty Packet.
TEST(FrameClassification, EmptyPacketIsTrackedAndUpdatesReceiveTime) {
  EXPECT_TRUE(ShouldTrackFrame({}));
  EXPECT_TRUE(ShouldUpdateRcvTime({}));
  EXPECT_FALSE(HasRetransmittableFrames({}));
  EXPECT_FALSE(Packet{}.IsRetransmittable());
}

// Follows the recording order: strip the list first, then ask the record. The returned flag also
// covers frames that were dropped: ack with stop_waiting keeps 0 frames but returns true, because
// stop_waiting is a last-send-time frame.
TEST(FrameClassification, RecordingCases) {
  struct Case {
    FrameList frames;
    size_t kept;
    bool lastSendTime;
    bool retransmittable;
  };
  const Case cases[] = {
      {Frames({"ack", "stop_waiting"}), 0, true, false},
      {Frames({"ack", "window_update"}), 1, false, true},
      {Frames({"ping", "stream", "ack"}), 1, true, true},
      {Frames({"path_info"}), 1, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Packet p;
    // Copies the list but shares the frames; stripping then shortens only the record's list and
    // leaves the const case as it was.
    p.Frames = cases[i].frames;
    EXPECT_EQ(stripNonRetransmittableFrames(p.Frames), cases[i].lastSendTime);
    EXPECT_EQ(p.Frames.size(), cases[i].kept);
    EXPECT_EQ(p.IsRetransmittable(), cases[i].retransmittable);
  }
  // The kept frames are the same objects, in their order, with the dropped ones between them.
  auto mixed = Frames({"ack", "window_update", "ping", "stream"});
  // Taken before stripping because the positions shift: window_update moves from index 1 to 0 and
  // stream from 3 to 1. The local handle and the list's entry make up the use count of 2 expected
  // below.
  const FramePtr wu = mixed[1], stream = mixed[3];
  stripNonRetransmittableFrames(mixed);
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], wu);
  EXPECT_EQ(mixed[1], stream);
  EXPECT_EQ(wu.use_count(), 2);  // moved along, not copied
}

// With only the track bit, a leading datagram_ack makes the record not retransmittable although a
// stream follows; with the retransmit bit added the answer turns true. A stream in front gives
// true even without that bit, so the order of the frames matters.
TEST(FrameClassification, FirstDecidingFrameDecides) {
  Packet p;
  p.Frames = Frames({"datagram_ack", "stream"});
  p.PacketFlags = 1;
  EXPECT_FALSE(p.IsRetransmittable());
  p.PacketFlags = 3;
  EXPECT_TRUE(p.IsRetransmittable());
  // Frames that never decide are passed over.
  p.PacketFlags = 1;
  p.Frames = Frames({"path_info", "connection_close", "stream", "datagram_ack"});
  EXPECT_TRUE(p.IsRetransmittable());
}

// Of six frames, those at indices 0, 2 and 5 remain. The method returns a new list and leaves the
// record's own untouched, so the original indices still work for the pointer comparison.
TEST(FrameClassification, FramesForRetransmissionKeepOrder) {
  Packet p;
  p.Frames = Frames({"stream", "ack", "window_update", "ping", "stop_waiting", "blocked"});
  FrameList r = p.GetFramesForRetransmission();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], p.Frames[0]);
  EXPECT_EQ(r[1], p.Frames[2]);
  EXPECT_EQ(r[2], p.Frames[5]);
}

// The four values all differ, so a field filled from the wrong source would show up.
TEST(PacketRecord, ToPacketCopiesFourFields) {
  Packet p;
  p.PacketNumber = 7;
  p.PacketType = 2;
  p.Length = 1200;
  p.SendTime = base::Time::FromNanos(123);
  p.Frames = Frames({"stream"});
  protocol::Packet c = p.ToPacket();
  EXPECT_EQ(c.PacketNumber, 7u);
  EXPECT_EQ(c.PacketType, 2);
  EXPECT_EQ(c.Length, 1200u);
  EXPECT_EQ(c.SendTime, base::Time::FromNanos(123));
}

Packet P(PacketNumber n) {
  Packet p;
  p.PacketNumber = n;
  return p;
}

// Reads the list's numbers front to back and fails the running test if the backward walk or Len
// disagrees.
std::vector<PacketNumber> Numbers(const PacketList& l) {
  std::vector<PacketNumber> out;
  size_t n = l.Len();
  auto e = l.Front();
  // The walk may take one step more than Len: a surplus element then shows up as a size mismatch,
  // while a cycle in the links still ends instead of hanging the test.
  for (size_t i = 0; i < n + 1 && e; ++i, e = e->Next()) out.push_back(e->Value.PacketNumber);
  // Walking backwards must give the same elements.
  std::vector<PacketNumber> back;
  e = l.Back();
  for (size_t i = 0; i < n + 1 && e; ++i, e = e->Prev())
    back.insert(back.begin(), e->Value.PacketNumber);
  // These checks don't stop the test, so the caller's comparison still prints the sequence that
  // was found.
  EXPECT_EQ(out, back);
  EXPECT_EQ(out.size(), l.Len());
  return out;
}

using V = std::vector<PacketNumber>;

TEST(PacketListTest, EmptyList) {
  PacketList l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
}

// Element 4 serves as the mark on both sides: from 1, 2, 4 the inserts give 1, 2, 3, 4, 5. The
// handle to 3 outlives its removal and is then used to show that a removed element is inert.
TEST(PacketListTest, PushInsertAndRemove) {
  PacketList l;
  auto e2 = l.PushBack(P(2));
  auto e1 = l.PushFront(P(1));
  auto e4 = l.PushBack(P(4));
  auto e3 = l.InsertBefore(P(3), e4);
  auto e5 = l.InsertAfter(P(5), e4);
  EXPECT_EQ(Numbers(l), (V{1, 2, 3, 4, 5}));
  EXPECT_EQ(e1->Prev(), nullptr);
  EXPECT_EQ(e5->Next(), nullptr);
  EXPECT_EQ(e2->Next(), e3);
  EXPECT_EQ(l.Remove(e3).PacketNumber, 3u);
  EXPECT_EQ(Numbers(l), (V{1, 2, 4, 5}));
  EXPECT_EQ(e3->List(), nullptr);
  EXPECT_EQ(e3->Next(), nullptr);
  EXPECT_EQ(e3->Prev(), nullptr);
  // Removing again changes nothing but still gives the record.
  EXPECT_EQ(l.Remove(e3).PacketNumber, 3u);
  EXPECT_EQ(Numbers(l), (V{1, 2, 4, 5}));
  // Inserting next to a removed element does nothing.
  EXPECT_EQ(l.InsertAfter(P(9), e3), nullptr);
  EXPECT_EQ(l.Len(), 4u);
}

// A foreign element is tried both as the one to move and as the mark. Remove still returns its
// record, so the returned value doesn't tell whether anything was removed; only the length or the
// element's List does.
TEST(PacketListTest, ElementsOfAnotherListAreRefused) {
  PacketList a, b;
  a.PushBack(P(1));
  auto other = b.PushBack(P(2));
  EXPECT_EQ(a.InsertAfter(P(3), other), nullptr);
  EXPECT_EQ(a.InsertBefore(P(3), other), nullptr);
  EXPECT_EQ(a.Remove(other).PacketNumber, 2u);
  EXPECT_EQ(b.Len(), 1u);
  a.MoveToFront(other);
  a.MoveToBack(other);
  a.MoveBefore(other, a.Front());
  a.MoveAfter(a.Front(), other);
  EXPECT_EQ(Numbers(a), (V{1}));
  EXPECT_EQ(Numbers(b), (V{2}));
}

TEST(PacketListTest, Moves) {
  PacketList l;
  auto e1 = l.PushBack(P(1));
  auto e2 = l.PushBack(P(2));
  auto e3 = l.PushBack(P(3));
  auto e4 = l.PushBack(P(4));
  l.MoveToFront(e3);
  EXPECT_EQ(Numbers(l), (V{3, 1, 2, 4}));
  l.MoveToBack(e1);
  EXPECT_EQ(Numbers(l), (V{3, 2, 4, 1}));
  l.MoveBefore(e4, e3);
  EXPECT_EQ(Numbers(l), (V{4, 3, 2, 1}));
  l.MoveAfter(e4, e1);
  EXPECT_EQ(Numbers(l), (V{3, 2, 1, 4}));
  // Moves that must change nothing: an element relative to itself, the front to the front and the
  // back to the back. Unlinking an element and then relinking it next to itself would corrupt the
  // chain.
  l.MoveAfter(e2, e2);
  l.MoveToFront(e3);
  l.MoveToBack(e4);
  EXPECT_EQ(Numbers(l), (V{3, 2, 1, 4}));
}

TEST(PacketListTest, JoinLists) {
  PacketList a, b;
  a.PushBack(P(1));
  a.PushBack(P(2));
  b.PushBack(P(3));
  a.PushBackList(b);
  EXPECT_EQ(Numbers(a), (V{1, 2, 3}));
  a.PushFrontList(b);
  EXPECT_EQ(Numbers(a), (V{3, 1, 2, 3}));
  // Joining a list to itself has to stop after the records it held at the start, here 4, giving 8.
  // A walk that ran to the current end would keep meeting the copies it had just added.
  a.PushBackList(a);
  EXPECT_EQ(Numbers(a), (V{3, 1, 2, 3, 3, 1, 2, 3}));
  b.PushFrontList(b);
  EXPECT_EQ(Numbers(b), (V{3, 3}));
  // An emptied list has to be usable again, which the push of 8 confirms.
  b.Init();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Front(), nullptr);
  b.PushBack(P(8));
  EXPECT_EQ(Numbers(b), (V{8}));
}

// A linked element holds a shared pointer to itself, so the list's destructor has to release each
// one. It must also clear the link to the list, or a surviving handle would point at a destroyed
// object.
TEST(PacketListTest, HandlesOutliveTheList) {
  PacketElementPtr kept;
  {
    PacketList l;
    kept = l.PushBack(P(5));
    l.PushBack(P(6));
  }
  EXPECT_EQ(kept->List(), nullptr);
  EXPECT_EQ(kept->Next(), nullptr);
  EXPECT_EQ(kept->Value.PacketNumber, 5u);
}

}  // namespace
}  // namespace quic::ackhandler
