/*
 * Runs one or two connections over simulated links on a virtual clock and reports the outcome as
 * JSON. The parser turns flags into a config; the simulation builds flows and paths from it, then
 * pops events one at a time and moves the clock to each. Data goes from TrySend through the links
 * to Arrive, which feeds the receiver and the flow's reassembly; TryAck sends the ACK back, and
 * its arrival lets the path send again. The paths of a flow share its stream offsets, while packet
 * numbers, timers and loss state belong to each path. A run ends when every offered byte has
 * arrived in order, or at a limit.
 */
#include "tools/lrsim/simulation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/flag_set.h"
#include "quic/test_tools/ack_frame_check.h"
#include "quic/ackhandler/received_packet_handler.h"
#include "quic/ackhandler/sent_packet_handler.h"
#include "quic/congestion/olia_sender.h"
#include "quic/congestion/rtt_stats.h"
#include "quic/internal/wire/stream_frame.h"
#include "tools/lrsim/event_queue.h"
#include "tools/lrsim/link.h"

namespace lrsim {

using base::Duration;
using base::Time;
using quic::protocol::ByteCount;
using quic::protocol::PacketNumber;
namespace ah = quic::ackhandler;
namespace cc = quic::congestion;

namespace {

// Sealed packet size and the stream bytes one packet carries; the link carries 28 more
// bytes of IP and UDP headers per packet.
constexpr ByteCount kPacketLength = 1252;
constexpr ByteCount kPayload = 1200;
constexpr ByteCount kAckLength = 60;
constexpr ByteCount kIpUdp = quic::protocol::DatagramHeaderOverhead;
constexpr int kMaxTracked = ah::kDefaultMaxTrackedPackets;
// How long after the offered-data window a run may take to deliver everything.
constexpr Duration kDrainLimit = Duration::Seconds(120);
// The path timer fires between these bounds after it was set.
constexpr Duration kTimerMin = Duration::Milliseconds(5);
constexpr Duration kTimerMax = Duration::Milliseconds(200);
// Path timers re-arm themselves for ever, so the queue does not run empty; this cap and the drain
// limit end a run that never delivers everything.
constexpr uint64_t kMaxEvents = 400'000'000;
// The in-flight invariant walks the whole history: checked every so many events and at the end.
constexpr uint64_t kCheckEvery = 512;
// Bounds the work done at one virtual instant. A path stopped by it resumes at its timer, because
// the callers of TrySend re-arm afterwards.
constexpr uint64_t kMaxSendsPerWake = 10'000;
// Stream bytes the application keeps written ahead of the sender.
constexpr ByteCount kSendBuffer = 874 * kPayload;  // about 1 MiB of whole packets

double Round4(double v) { return std::round(v * 1e4) / 1e4; }

// The receiver's view of the byte stream: which bytes arrived, and the in-order prefix.
class Reassembly {
 public:
  // Adds [off, off+len); returns the bytes that were new.
  ByteCount Add(ByteCount off, ByteCount len) {
    ByteCount end = off + len;
    // A range wholly below the prefix is a duplicate. One that straddles it is clipped: with
    // prefix 2400, Add(1200, 2400) becomes [2400, 3600) and counts 1200 new bytes.
    if (end <= prefix_) return 0;
    if (off < prefix_) off = prefix_;
    ByteCount fresh = end - off;
    // Merge with overlapping or adjacent intervals; each merge removes one entry.
    auto it = ranges_.upper_bound(off);
    // upper_bound finds the first range that starts after off, but the one before it may still
    // reach off, so the merge has to begin there.
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= off) it = prev;
    }
    ByteCount s = off, e = end;
    // Stored ranges never touch each other, so no overlap is subtracted twice. With [2400, 3600)
    // and [4800, 6000) stored, adding [3000, 5400) subtracts 600 and 600 from 2400, returns 1200
    // and leaves [2400, 6000).
    while (it != ranges_.end() && it->first <= e) {
      ByteCount os = std::max(it->first, s), oe = std::min(it->second, e);
      if (oe > os) fresh -= oe - os;
      s = std::min(s, it->first);
      e = std::max(e, it->second);
      it = ranges_.erase(it);
    }
    // Only a range that touches the prefix may move it, and it is then not stored; anything beyond
    // a gap waits in the map until the gap is filled.
    if (s <= prefix_) {
      prefix_ = std::max(prefix_, e);
    } else {
      ranges_.emplace(s, e);
    }
    return fresh;
  }
  ByteCount Prefix() const { return prefix_; }

 private:
  ByteCount prefix_ = 0;
  std::map<ByteCount, ByteCount> ranges_;  // start -> end, above the prefix
};

struct Chunk {
  ByteCount offset = 0;
  ByteCount len = 0;
};

// What the receiving side needs to know of a packet. The stream bytes themselves do not travel,
// just their offsets and lengths.
struct DataPacket {
  PacketNumber pn = 0;
  ByteCount length = 0;
  std::vector<Chunk> chunks;
  PacketNumber least_unacked = 0;  // a STOP_WAITING, 0 for none
};

struct Path;

// One connection: its byte stream, the application's offer and its paths.
struct Flow {
  std::string cc;
  std::shared_ptr<cc::OliaGroup> olia;  // when its paths run "olia"
  Reassembly reasm;
  // The first stream byte not yet sent by any path of the flow; bytes below it go out again only
  // as retransmissions.
  ByteCount next_offset = 0;
  // End of what the application has written. It stays a multiple of kPayload, so full packets
  // reach it exactly.
  ByteCount offered = 0;
  ByteCount delivered_at_end = 0;
  std::vector<Path*> paths;
};

struct Path {
  uint8_t id = 0;
  // Not owned: the simulation keeps flows and paths on the heap until it is destroyed, so these
  // pointers and the references held in queued events stay valid.
  Flow* flow = nullptr;
  PathParams params;
  std::unique_ptr<Link> fwd, rev;
  std::shared_ptr<cc::RTTStats> rtt;
  std::unique_ptr<ah::SentPacketHandler> sender;
  std::unique_ptr<ah::ReceivedPacketHandler> receiver;
  std::mt19937_64 bbr_rng;
  PacketNumber next_pn = 1;
  // Numbers the packets that carry ACKs back. A dropped ACK uses up its number too, so the data
  // sender sees a gap.
  PacketNumber next_ack_carrier = 1;
  // Times that already have a wake queued, in nanoseconds, so that repeated requests for one
  // instant make one event.
  std::set<int64_t> wakes;
  uint64_t timer_generation = 0;  // only the newest armed timer event fires
  // Figures.
  uint64_t sent_bytes = 0;
  uint64_t retransmitted_bytes = 0;
  // Full wire size of packets that brought at least one new stream byte; the stream counter below
  // takes just the new bytes. The two "at_end" fields are copies taken when the window closes.
  uint64_t useful_wire_bytes = 0;
  uint64_t useful_stream_bytes = 0;
  uint64_t useful_wire_at_end = 0;
  uint64_t useful_stream_at_end = 0;
  uint64_t acks_sent = 0;
  uint64_t ack_errors = 0;
};

class Simulation {
 public:
  explicit Simulation(const SimConfig& cfg) : cfg_(cfg) {
    start_ = clock_.Now();
    window_end_ = start_ + Duration::Nanoseconds(static_cast<int64_t>(cfg.seconds * 1e9));
    std::vector<Outage> outages;
    for (const auto& [a, b] : cfg.blackouts) {
      outages.push_back({start_ + Duration::Nanoseconds(static_cast<int64_t>(a * 1e9)),
                         start_ + Duration::Nanoseconds(static_cast<int64_t>(b * 1e9))});
    }
    // The shared link must exist before the first AddFlow, which looks at it to decide whether a
    // path's own link gets a rate. It has the first path's rate and no loss, delay or outages of
    // its own; those stay with each path.
    if (cfg.shared_bottleneck) {
      LinkConfig b;
      b.rate_bps = static_cast<uint64_t>(cfg.paths[0].rate_mbps * 1e6);
      b.queue_pkts = cfg.queue_pkts;
      shared_ = std::make_unique<Link>(b, cfg.seed * 1000003);
    }
    AddFlow(cfg.cc, cfg.paths, outages);
    // The competitor runs a single path with the first path's parameters and a byte stream of its
    // own.
    if (!cfg.competitor.empty()) AddFlow(cfg.competitor, {cfg.paths[0]}, outages);
  }

  void AddFlow(const std::string& name, const std::vector<PathParams>& params,
               const std::vector<Outage>& outages) {
    const SimConfig& cfg = cfg_;
    auto flow = std::make_unique<Flow>();
    flow->cc = name;
    // The paths of one flow share this group, which couples their windows. Each flow has its own,
    // so two OLIA connections stay independent of each other.
    if (name == "olia") flow->olia = std::make_shared<cc::OliaGroup>();
    for (size_t k = 0; k < params.size(); ++k) {
      // Seeds by the path's place among all paths, so the first connection's stay as they were.
      const size_t i = paths_.size();
      auto p = std::make_unique<Path>();
      // The id counts within the flow, while i counts across all flows and feeds the seeds; a
      // competitor's path therefore has id 0 again but its own random sequence.
      p->id = static_cast<uint8_t>(k);
      p->flow = flow.get();
      p->params = params[k];
      LinkConfig f;
      // Behind a shared bottleneck the path's own link only delays and drops.
      f.rate_bps = shared_ ? 0 : static_cast<uint64_t>(p->params.rate_mbps * 1e6);
      // Half the round trip each way, so 50 ms gives 25 ms; queueing and transmission time come on
      // top.
      f.one_way = Duration::Nanoseconds(static_cast<int64_t>(p->params.rtt_ms * 1e6 / 2));
      f.queue_pkts = cfg.queue_pkts;
      f.loss = p->params.loss;
      f.outages = outages;
      // Copied before the rate and loss are cleared, so the return link keeps the delay and the
      // outages: a blackout stops ACKs as well as data.
      LinkConfig r = f;
      r.rate_bps = 0;  // ACKs are small; the return direction has no bottleneck
      r.loss = 0;
      p->fwd = std::make_unique<Link>(f, cfg.seed * 1000003 + 2 * i + 1);
      // Each path takes two seeds after the shared link's: path 0 adds 1 and 2, path 1 adds 3 and
      // 4, so no two links of a run draw the same sequence.
      p->rev = std::make_unique<Link>(r, cfg.seed * 1000003 + 2 * i + 2);
      p->rtt = std::make_shared<cc::RTTStats>();
      // What path setup gives every path: the sample window and the loss-timing defaults.
      p->rtt->SetLatestRTTSampleInterval(Duration::Seconds(3));
      p->rtt->SetMaxDelayUntilFailed(Duration::Milliseconds(460));
      p->rtt->SetMinDelayUntilLost(Duration::Milliseconds(150));
      p->rtt->SetTimeReorderingFraction(1.25);
      if (cfg.rtt_sample_before_data) {
        p->rtt->UpdateRTT(Duration::Nanoseconds(static_cast<int64_t>(p->params.rtt_ms * 1e6)),
                          Duration(), clock_.Now());
      }
      p->bbr_rng.seed(cfg.seed * 7919 + i);
      // The generator callback holds the plain pointer because p is moved into paths_ below; the
      // Path itself stays where it is on the heap.
      Path* raw = p.get();
      std::function<uint64_t()> random = [raw] { return raw->bbr_rng(); };
      std::shared_ptr<cc::SendAlgorithmWithDebugInfo> ready;
      // For any other controller ready stays null, and the sent-packet handler has just the name
      // to go by.
      if (flow->olia != nullptr) {
        ready = cc::NewOliaSender(flow->olia, p->id, clock_, p->rtt, 32, 2500, cfg.outer_gain);
      }
      p->sender = ah::NewSentPacketHandler(
          p->rtt, ready, name, [](Time, uint32_t) { return false; }, cfg.outer_gain, clock_,
          random);
      p->receiver = ah::NewReceivedPacketHandler(clock_, p->rtt);
      flow->paths.push_back(p.get());
      paths_.push_back(std::move(p));
    }
    flows_.push_back(std::move(flow));
  }

  std::string Run() {
    // Scheduled before anything else, so at a tie it runs first: a packet arriving exactly at the
    // window's end is not counted in the window's figures.
    events_.At(window_end_, [this] { EndOfWindow(); });
    for (auto& p : paths_) ScheduleWake(*p, start_);
    Time limit = window_end_ + kDrainLimit;
    for (uint64_t n = 0; n < kMaxEvents && !events_.Empty(); ++n) {
      Time t = events_.NextTime();
      if (t.After(limit)) break;
      if (t.After(clock_.Now())) clock_.Advance(t - clock_.Now());
      // The event leaves the queue before it is called, so the callback is free to schedule new
      // ones, even for the same instant.
      events_.Pop()();
      if (n % kCheckEvery == 0) CheckInvariants();
      // Tested after every event, so done_at_ is the time of the very arrival that completed the
      // last stream.
      if (Done()) {
        done_at_ = clock_.Now();
        break;
      }
    }
    // Covers the events since the last periodic check.
    CheckInvariants();
    return Summary();
  }

 private:
  bool Done() const {
    // Prefix and offer are both 0 at the start, so comparing them before the window closes could
    // end the run before any data was sent.
    if (clock_.Now().Before(window_end_)) return false;
    for (const auto& f : flows_) {
      if (f->reasm.Prefix() != f->offered) return false;
    }
    return true;
  }

  void EndOfWindow() {
    for (auto& f : flows_) f->delivered_at_end = f->reasm.Prefix();
    for (auto& p : paths_) {
      p->useful_wire_at_end = p->useful_wire_bytes;
      p->useful_stream_at_end = p->useful_stream_bytes;
    }
  }

  void ScheduleWake(Path& p, Time t) {
    Time now = clock_.Now();
    if (t.Before(now)) t = now;
    // A second request for a time already queued is dropped; the wake in the queue will serve it.
    if (!p.wakes.insert(t.Nanos()).second) return;
    events_.At(t, [this, &p, t] {
      // Removed before the wake runs, since sending may ask for this same instant again and would
      // otherwise be taken for a duplicate.
      p.wakes.erase(t.Nanos());
      Wake(p);
    });
  }

  // Until the window ends the application keeps the send buffer full; what it wrote must
  // all arrive, so a sender that stops taking data fails the run.
  void TopUp(Flow& f, Time now) {
    // The buffer runs ahead of the data sent: the first call offers 874 packets, 1,048,800 bytes,
    // and after one 1200-byte packet the next call raises that to 1,050,000. max keeps the offer
    // from shrinking.
    if (now.Before(window_end_)) f.offered = std::max(f.offered, f.next_offset + kSendBuffer);
  }

  // A send opportunity (the start, or the pacer's next slot).
  void Wake(Path& p) {
    TrySend(p);
    Rearm(p);
  }

  // The path timer fired: a due loss alarm runs, a due ACK goes out, then sending resumes.
  void TimerFired(Path& p) {
    Time now = clock_.Now();
    Time a = p.sender->GetAlarmTimeout();
    // A zero time means that no alarm is set. The timer may also fire for an ACK or at its upper
    // bound, so the loss alarm must be checked for being due.
    if (!a.IsZero() && !a.After(now)) p.sender->OnAlarm();
    TryAck(p);
    TrySend(p);
    Rearm(p);
  }

  // Re-arms the one path timer at the earlier of the two alarms, clamped to 5-200 ms from
  // now; an idle path's timer still fires at the upper bound.
  void Rearm(Path& p) {
    Time now = clock_.Now();
    Time deadline = now + kTimerMax;
    for (Time t : {p.receiver->GetAlarmTimeout(), p.sender->GetAlarmTimeout()}) {
      if (!t.IsZero() && t.Before(deadline)) deadline = t;
    }
    if (deadline.Before(now + kTimerMin)) deadline = now + kTimerMin;
    // Queued events cannot be cancelled. Each arming takes a new number instead, and an older
    // event finds that its number no longer matches and does nothing.
    uint64_t gen = ++p.timer_generation;
    events_.At(deadline, [this, &p, gen] {
      if (gen == p.timer_generation) TimerFired(p);
    });
  }

  // Sends packets until the window is full, the pacer asks for a wait, the data runs out or the
  // loop bound is hit. Lost data goes before new data. On a full window it just returns; the next
  // ACK or the path timer tries again.
  void TrySend(Path& p) {
    Time now = clock_.Now();
    for (uint64_t i = 0; i < kMaxSendsPerWake; ++i) {
      if (!p.sender->SendingAllowed(false, kMaxTracked)) return;
      Time t = p.sender->TimeUntilSend();
      if (!t.IsZero() && t.After(now)) {
        ScheduleWake(p, t);
        return;
      }
      DataPacket dp;
      ah::Packet pkt;
      bool retransmission = false;
      // A lost packet is not resent as such: its stream frames go into a new packet with a new
      // number. One without stream frames has nothing to deliver again and is passed over.
      if (auto old = p.sender->DequeuePacketForRetransmission()) {
        for (const auto& f : old->GetFramesForRetransmission()) {
          auto* sf = dynamic_cast<quic::wire::StreamFrame*>(f.get());
          if (sf == nullptr) continue;
          dp.chunks.push_back({sf->Offset, sf->DataLen()});
          pkt.Frames.push_back(f);
        }
        if (dp.chunks.empty()) continue;
        retransmission = true;
      } else if (TopUp(*p.flow, now), p.flow->next_offset < p.flow->offered) {
        // The condition tops up the offer before comparing, so new data is always there during the
        // window. Afterwards the offer stands still, and next_offset catches up with it.
        Flow& fl = *p.flow;
        auto sf = std::make_shared<quic::wire::StreamFrame>();
        sf->StreamID = 5;
        sf->Offset = fl.next_offset;
        // The content does not matter, as reassembly works on offsets; the frame needs its real
        // length because the sender reads it back on retransmission.
        sf->Data.assign(kPayload, 0);
        dp.chunks.push_back({fl.next_offset, kPayload});
        fl.next_offset += kPayload;
        pkt.Frames.push_back(sf);
      } else {
        return;
      }
      if (auto sw = p.sender->GetStopWaitingFrame(false)) dp.least_unacked = sw->LeastUnacked;
      // Numbers are per path and never reused, not even when the handler refuses the packet below.
      dp.pn = p.next_pn++;
      dp.length = kPacketLength;
      pkt.PacketNumber = dp.pn;
      pkt.Length = kPacketLength;
      pkt.EncryptionLevel = quic::protocol::EncryptionForwardSecure;
      if (auto e = p.sender->SentPacket(std::move(pkt)); !e.ok()) {
        Violation("SentPacket: " + e.Text());
        return;
      }
      ByteCount wire = dp.length + kIpUdp;
      // Counted before the links decide, so dropped packets are part of the bytes sent.
      p.sent_bytes += wire;
      if (retransmission) p.retransmitted_bytes += wire;
      std::optional<Time> at = now;
      // The packet passes the shared bottleneck first and enters the path's own link at the time
      // it leaves there, so outages are judged at that later time. A drop at either hop leaves at
      // empty, and no arrival is scheduled.
      if (shared_) at = shared_->Send(now, wire);
      if (at) at = p.fwd->Send(*at, wire);
      if (at) events_.At(*at, [this, &p, dp = std::move(dp)] { Arrive(p, dp); });
    }
  }

  void Arrive(Path& p, const DataPacket& dp) {
    // The sender no longer waits for numbers below least_unacked: a value of 10 sets the limit to
    // 9. Values 0 and 1 give nothing to forget.
    if (dp.least_unacked > 1) p.receiver->SetLowerLimit(dp.least_unacked - 1);
    // A refusal is recorded as a violation, but the packet's data still counts as arrived.
    if (auto e = p.receiver->ReceivedPacket(dp.pn, dp.length + kIpUdp, true, ah::kPacketKindStream);
        !e.ok()) {
      Violation("ReceivedPacket: " + e.Text());
    }
    ByteCount fresh = 0;
    for (const auto& c : dp.chunks) fresh += p.flow->reasm.Add(c.offset, c.len);
    // A needless retransmission adds no new bytes and leaves both counters alone; a packet with
    // even one new byte counts with its whole wire size.
    if (fresh > 0) {
      p.useful_wire_bytes += dp.length + kIpUdp;
      p.useful_stream_bytes += fresh;
    }
    TryAck(p);
    Rearm(p);
  }

  void TryAck(Path& p) {
    auto ack = p.receiver->GetAckFrame();
    // The receiver decides when an ACK is due. Until then nothing is sent, and its alarm, picked
    // up by Rearm, brings the path back here.
    if (ack == nullptr) return;
    Time now = clock_.Now();
    ack->PathID = p.id;
    ack->DelayTime = now - ack->PacketReceivedTime;
    if (auto e = ah::CheckAckFrameValid(*ack); !e.ok()) Violation(e.Text());
    ++p.acks_sent;
    PacketNumber carrier = p.next_ack_carrier++;
    if (auto at = p.rev->Send(now, kAckLength + kIpUdp)) {
      events_.At(*at, [this, &p, ack, carrier] {
        // An ACK the sender rejects is counted for the path, not as a violation. Sending is tried
        // in either case, since an accepted ACK may have opened the window.
        if (auto e = p.sender->ReceivedAck(*ack, carrier, clock_.Now()); !e.ok()) ++p.ack_errors;
        TrySend(p);
        Rearm(p);
      });
    }
  }

  void CheckInvariants() {
    for (auto& p : paths_) {
      auto inflight = p->sender->GetInflightPackets();
      ByteCount sum = 0;
      size_t n = inflight.packets.size();
      size_t hist = static_cast<size_t>(std::max<int64_t>(inflight.historyLen, 0));
      // Only the last historyLen packets of the list are summed: with 10 packets and a length of
      // 4, those at indexes 6 to 9. Their total must equal the sender's own count of bytes in
      // flight.
      for (size_t i = n - std::min(n, hist); i < n; ++i) sum += inflight.packets[i].Length;
      if (sum != p->sender->GetBytesInFlight()) {
        Violation("path " + std::to_string(p->id) + ": bytes in flight " +
                  std::to_string(p->sender->GetBytesInFlight()) + " != history " +
                  std::to_string(sum));
      }
      if (auto cp = p->receiver->GetClosePathFrame()) {
        std::vector<quic::utils::PacketInterval> ranges;
        // Without explicit ranges the frame stands for one run of numbers, from the lowest to the
        // largest acknowledged.
        if (cp->AckRanges.empty()) {
          ranges.push_back({cp->LowestAcked, cp->LargestAcked});
        } else {
          for (auto it = cp->AckRanges.rbegin(); it != cp->AckRanges.rend(); ++it) {
            ranges.push_back({it->First, it->Last});
          }
        }
        if (!ah::RangesDisjoint(ranges)) {
          Violation("path " + std::to_string(p->id) + ": received ranges overlap");
        }
      }
    }
  }

  void Violation(const std::string& what) {
    // Only the first message is kept, as later violations often follow from it. The run goes on,
    // and the report gives the total.
    if (violations_ == 0) first_violation_ = what;
    ++violations_;
  }

  // A connection's figures over the offered-data window: its paths, then its totals.
  struct FlowFigures {
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    uint64_t sent = 0, retrans = 0, losses = 0, useful_wire = 0;
    ByteCount cwnd = 0;
    double capacity_bytes = 0;
  };
  // Useful bytes are the copies frozen at the window's end. Sent and retransmitted bytes, losses
  // and windows are read after the run, so they include the drain.
  FlowFigures Figures(const Flow& f) const {
    using Json = nlohmann::ordered_json;
    double secs = cfg_.seconds;
    FlowFigures out;
    for (const Path* p : f.paths) {
      // Bytes the path could carry in the window: 20 Mbit/s for 5 s is 12,500,000.
      double cap = p->params.rate_mbps * 1e6 / 8 * secs;
      out.capacity_bytes += cap;
      out.sent += p->sent_bytes;
      out.retrans += p->retransmitted_bytes;
      uint64_t l = p->sender->GetStatistics().losses;
      out.losses += l;
      out.useful_wire += p->useful_wire_at_end;
      out.cwnd += p->sender->GetCongestionWindow();
      Json j;
      j["rate_mbps"] = p->params.rate_mbps;
      j["rtt_ms"] = p->params.rtt_ms;
      j["loss"] = p->params.loss;
      j["goodput_mbps"] = Round4(static_cast<double>(p->useful_stream_at_end) * 8 / secs / 1e6);
      // Utilization includes headers, as the capacity does, whereas goodput above counts stream
      // bytes alone.
      j["utilization"] = Round4(cap > 0 ? static_cast<double>(p->useful_wire_at_end) / cap : 0);
      j["sent_bytes"] = p->sent_bytes;
      j["retransmitted_bytes"] = p->retransmitted_bytes;
      j["retransmission_ratio"] = Round4(
          p->sent_bytes > 0 ? static_cast<double>(p->retransmitted_bytes) / p->sent_bytes : 0);
      j["losses"] = l;
      j["srtt_ms"] = Round4(p->rtt->SmoothedRTT().Nanos() / 1e6);
      j["min_rtt_ms"] = Round4(p->rtt->MinRTT().Nanos() / 1e6);
      j["cwnd_bytes_final"] = p->sender->GetCongestionWindow();
      // Behind a shared bottleneck this stays 0, because the path's own link then has no rate and
      // so no queue; those drops are reported once for the whole run.
      j["queue_drops"] = p->fwd->Counters().queue_drops;
      j["random_drops"] = p->fwd->Counters().random_drops;
      j["outage_drops"] = p->fwd->Counters().outage_drops + p->rev->Counters().outage_drops;
      j["acks"] = p->acks_sent;
      j["ack_errors"] = p->ack_errors;
      out.paths.push_back(std::move(j));
    }
    // Behind one bottleneck the paths share its capacity rather than add theirs up.
    if (shared_) out.capacity_bytes = f.paths[0]->params.rate_mbps * 1e6 / 8 * secs;
    return out;
  }

  std::string Summary() {
    using Json = nlohmann::ordered_json;
    double secs = cfg_.seconds;
    const Flow& main = *flows_[0];
    FlowFigures m = Figures(main);
    // Uses the in-order prefix at the window's end. The per-path goodputs also count bytes that
    // arrived beyond a gap, so their sum can be higher.
    auto goodput = [secs](const Flow& f) {
      return static_cast<double>(f.delivered_at_end) * 8 / secs / 1e6;
    };
    Json out;
    out["goodput_mbps"] = Round4(goodput(main));
    out["utilization"] = Round4(m.capacity_bytes > 0 ? m.useful_wire / m.capacity_bytes : 0);
    out["sent_bytes"] = m.sent;
    out["delivered_bytes"] = main.reasm.Prefix();
    out["retransmitted_bytes"] = m.retrans;
    out["retransmission_ratio"] = Round4(m.sent > 0 ? static_cast<double>(m.retrans) / m.sent : 0);
    out["losses"] = m.losses;
    // The top-level round-trip figures are those of the first path alone; the others appear in the
    // paths array.
    out["srtt_ms"] = Round4(paths_[0]->rtt->SmoothedRTT().Nanos() / 1e6);
    out["min_rtt_ms"] = Round4(paths_[0]->rtt->MinRTT().Nanos() / 1e6);
    out["cwnd_bytes_final"] = m.cwnd;
    out["invariant_violations"] = violations_;
    if (violations_ > 0) out["first_violation"] = first_violation_;
    out["offered_bytes"] = main.offered;
    bool all = true;
    for (const auto& f : flows_) all = all && f->reasm.Prefix() == f->offered;
    out["all_data_delivered"] = all;
    // -1 marks a run that stopped at a limit before everything was delivered.
    out["completion_s"] = done_at_.IsZero() ? -1.0 : Round4((done_at_ - start_).SecondsF());
    out["paths"] = std::move(m.paths);
    if (shared_) {
      out["bottleneck_queue_drops"] = shared_->Counters().queue_drops;
    }
    if (flows_.size() > 1) {
      const Flow& other = *flows_[1];
      FlowFigures c = Figures(other);
      Json j;
      j["cc"] = other.cc;
      j["goodput_mbps"] = Round4(goodput(other));
      j["losses"] = c.losses;
      j["cwnd_bytes_final"] = c.cwnd;
      out["competitor"] = std::move(j);
      // What part of the goodput both connections together got went to the first one.
      double sum = goodput(main) + goodput(other);
      // With 10 and 5 Mbit/s the share is 0.6667; if neither connection delivered anything it is
      // 0.
      out["share"] = Round4(sum > 0 ? goodput(main) / sum : 0);
    }
    return out.dump();
  }

  SimConfig cfg_;
  base::ManualClock clock_;
  EventQueue events_;
  Time start_, window_end_, done_at_;
  std::unique_ptr<Link> shared_;  // the common bottleneck, when there is one
  std::vector<std::unique_ptr<Flow>> flows_;  // the first is the connection under test
  std::vector<std::unique_ptr<Path>> paths_;  // of every connection
  uint64_t violations_ = 0;
  std::string first_violation_;
};

base::Result<double> Number(const std::string& flag, const std::string& v, double lo, double hi) {
  size_t used = 0;
  double d = 0;
  try {
    d = std::stod(v, &used);
  } catch (...) {
    used = 0;
  }
  // The whole text must be a number: "5x" is used up to 1 of 2 characters and fails. An empty text
  // would match a count of 0, hence its own test, and the negated range check also turns away NaN.
  if (used != v.size() || v.empty() || !(d >= lo && d <= hi)) {
    return base::Error::New(flag + ": want a number in [" + std::to_string(lo) + ", " +
                            std::to_string(hi) + "], got \"" + v + "\"");
  }
  return d;
}

}  // namespace

base::Result<SimConfig> ParseLinkArgs(const std::vector<std::string>& args) {
  // Taken in the order given and applied after: --path adds up and each value keeps its own
  // message.
  std::vector<std::pair<std::string, std::string>> given;
  base::FlagSet flags("lrsim link");
  for (const char* name : {"cc", "rate-mbps", "rtt-ms", "loss", "queue-pkts", "seconds", "seed",
                           "path", "rtt-sample-before-data", "outer-gain", "blackout",
                           "shared-bottleneck", "competitor"}) {
    flags.Func(name, "", [&given, name](std::string_view v) {
      given.emplace_back(std::string("--") + name, std::string(v));
      return std::string();
    });
  }
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    // Help is returned as an error so that the caller prints the usage and does not start a run.
    case base::FlagSet::Outcome::kHelp:
      return base::Error::New("usage asked for");
    case base::FlagSet::Outcome::kError:
      return base::Error::New(flags.ErrorText());
  }
  if (!flags.Args().empty()) return base::Error::New("unexpected argument " + flags.Args()[0]);
  SimConfig cfg;
  // The single-path flags fill this one path in whatever order they come, while each --path adds
  // another to extra.
  PathParams first;
  std::vector<PathParams> extra;
  for (const auto& option : given) {
    const std::string& a = option.first;
    const std::string& v = option.second;
    auto num = [&](double lo, double hi) { return Number(a, v, lo, hi); };
    if (a == "--cc") {
      if (v != "bbr" && v != "bbr-normal" && v != "cubic" && v != "olia" && v != "none") {
        return base::Error::New("--cc: want bbr, bbr-normal, cubic, olia or none");
      }
      cfg.cc = v;
    } else if (a == "--rate-mbps") {
      auto r = num(0.01, 100000);
      if (!r.ok()) return r.error();
      first.rate_mbps = *r;
    } else if (a == "--rtt-ms") {
      auto r = num(0.01, 10000);
      if (!r.ok()) return r.error();
      first.rtt_ms = *r;
    } else if (a == "--loss") {
      auto r = num(0, 0.5);
      if (!r.ok()) return r.error();
      first.loss = *r;
    } else if (a == "--queue-pkts") {
      auto r = num(0, 1000000);
      if (!r.ok()) return r.error();
      // A fraction is cut off, so 10.9 becomes 10.
      cfg.queue_pkts = static_cast<uint64_t>(*r);
    } else if (a == "--seconds") {
      auto r = num(0.001, 3600);
      if (!r.ok()) return r.error();
      cfg.seconds = *r;
    } else if (a == "--seed") {
      // The limit is below 2^53, so every whole seed in the range passes through the double
      // exactly.
      auto r = num(0, 1e15);
      if (!r.ok()) return r.error();
      cfg.seed = static_cast<uint64_t>(*r);
    } else if (a == "--path") {
      // c2 stays npos when either colon is missing, so one test covers both. "10:50:0.01" gives c1
      // = 2 and c2 = 5; a further colon ends up in the loss text and fails there.
      size_t c1 = v.find(':'), c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
      if (c2 == std::string::npos) return base::Error::New("--path: want RATE:RTT:LOSS");
      PathParams s;
      auto r = Number(a, v.substr(0, c1), 0.01, 100000);
      auto t = Number(a, v.substr(c1 + 1, c2 - c1 - 1), 0.01, 10000);
      auto l = Number(a, v.substr(c2 + 1), 0, 0.5);
      if (!r.ok()) return r.error();
      if (!t.ok()) return t.error();
      if (!l.ok()) return l.error();
      s.rate_mbps = *r;
      s.rtt_ms = *t;
      s.loss = *l;
      // Seven extra paths and the one from the single-path flags make eight.
      if (extra.size() >= 7) return base::Error::New("--path: at most 8 paths");
      extra.push_back(s);
    } else if (a == "--rtt-sample-before-data") {
      if (v != "0" && v != "1") return base::Error::New("--rtt-sample-before-data: want 0 or 1");
      cfg.rtt_sample_before_data = v == "1";
    } else if (a == "--shared-bottleneck") {
      if (v != "0" && v != "1") return base::Error::New("--shared-bottleneck: want 0 or 1");
      cfg.shared_bottleneck = v == "1";
    } else if (a == "--competitor") {
      if (v != "bbr" && v != "bbr-normal" && v != "cubic" && v != "olia" && v != "none") {
        return base::Error::New("--competitor: want bbr, bbr-normal, cubic, olia or none");
      }
      cfg.competitor = v;
    } else if (a == "--outer-gain") {
      auto r = num(0, 10);
      if (!r.ok()) return r.error();
      cfg.outer_gain = *r;
    } else if (a == "--blackout") {
      // Splits at the first dash, so a negative start leaves an empty text before it and is
      // refused.
      size_t d = v.find('-');
      if (d == std::string::npos) return base::Error::New("--blackout: want A-B (seconds)");
      auto s = Number(a, v.substr(0, d), 0, 3600);
      auto e = Number(a, v.substr(d + 1), 0, 3600);
      if (!s.ok()) return s.error();
      if (!e.ok()) return e.error();
      // Equal ends are accepted and give an outage that drops nothing, since its end is exclusive.
      if (*e < *s) return base::Error::New("--blackout: end before start");
      cfg.blackouts.emplace_back(*s, *e);
    } else {
      // Reached when a name is registered with the flag set above but has no branch here.
      return base::Error::New("unknown flag " + a);
    }
  }
  // Added even when --path is given, so such paths come on top of this one. The list is therefore
  // never empty, which the simulation relies on when it reads paths[0].
  cfg.paths.push_back(first);
  cfg.paths.insert(cfg.paths.end(), extra.begin(), extra.end());
  return cfg;
}

// Each call builds a new simulation with its own clock, queue and generators, so runs do not
// affect one another.
std::string RunSimulation(const SimConfig& cfg) { return Simulation(cfg).Run(); }

}  // namespace lrsim
