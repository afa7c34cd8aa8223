#include "tools/lrsim/simulation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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
constexpr uint64_t kMaxEvents = 400'000'000;
// The in-flight invariant walks the whole history: checked every so many events and at the end.
constexpr uint64_t kCheckEvery = 512;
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
    if (end <= prefix_) return 0;
    if (off < prefix_) off = prefix_;
    ByteCount fresh = end - off;
    // Merge with overlapping or adjacent intervals; each merge removes one entry.
    auto it = ranges_.upper_bound(off);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= off) it = prev;
    }
    ByteCount s = off, e = end;
    while (it != ranges_.end() && it->first <= e) {
      ByteCount os = std::max(it->first, s), oe = std::min(it->second, e);
      if (oe > os) fresh -= oe - os;
      s = std::min(s, it->first);
      e = std::max(e, it->second);
      it = ranges_.erase(it);
    }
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

struct DataPacket {
  PacketNumber pn = 0;
  ByteCount length = 0;
  std::vector<Chunk> chunks;
  PacketNumber least_unacked = 0;  // a STOP_WAITING, 0 for none
};

struct Path {
  uint8_t id = 0;
  PathParams params;
  std::unique_ptr<Link> fwd, rev;
  std::shared_ptr<cc::RTTStats> rtt;
  std::unique_ptr<ah::SentPacketHandler> sender;
  std::unique_ptr<ah::ReceivedPacketHandler> receiver;
  std::mt19937_64 bbr_rng;
  PacketNumber next_pn = 1;
  PacketNumber next_ack_carrier = 1;
  std::set<int64_t> wakes;
  uint64_t timer_generation = 0;  // only the newest armed timer event fires
  // Figures.
  uint64_t sent_bytes = 0;
  uint64_t retransmitted_bytes = 0;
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
    if (cfg.cc == "olia") olia_ = std::make_shared<cc::OliaGroup>();
    for (size_t i = 0; i < cfg.paths.size(); ++i) {
      auto p = std::make_unique<Path>();
      p->id = static_cast<uint8_t>(i);
      p->params = cfg.paths[i];
      LinkConfig f;
      f.rate_bps = static_cast<uint64_t>(p->params.rate_mbps * 1e6);
      f.one_way = Duration::Nanoseconds(static_cast<int64_t>(p->params.rtt_ms * 1e6 / 2));
      f.queue_pkts = cfg.queue_pkts;
      f.loss = p->params.loss;
      f.outages = outages;
      LinkConfig r = f;
      r.rate_bps = 0;  // ACKs are small; the return direction has no bottleneck
      r.loss = 0;
      p->fwd = std::make_unique<Link>(f, cfg.seed * 1000003 + 2 * i + 1);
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
      Path* raw = p.get();
      std::function<uint64_t()> random = [raw] { return raw->bbr_rng(); };
      std::shared_ptr<cc::SendAlgorithmWithDebugInfo> ready;
      if (olia_ != nullptr) {
        ready = cc::NewOliaSender(olia_, p->id, clock_, p->rtt, 32, 2500, cfg.outer_gain);
      }
      p->sender = ah::NewSentPacketHandler(
          p->rtt, ready, cfg.cc, [](Time, uint32_t) { return false; }, cfg.outer_gain, clock_,
          random);
      p->receiver = ah::NewReceivedPacketHandler(clock_, p->rtt);
      paths_.push_back(std::move(p));
    }
  }

  std::string Run() {
    events_.At(window_end_, [this] { EndOfWindow(); });
    for (auto& p : paths_) ScheduleWake(*p, start_);
    Time limit = window_end_ + kDrainLimit;
    for (uint64_t n = 0; n < kMaxEvents && !events_.Empty(); ++n) {
      Time t = events_.NextTime();
      if (t.After(limit)) break;
      if (t.After(clock_.Now())) clock_.Advance(t - clock_.Now());
      events_.Pop()();
      if (n % kCheckEvery == 0) CheckInvariants();
      if (Done()) {
        done_at_ = clock_.Now();
        break;
      }
    }
    CheckInvariants();
    return Summary();
  }

 private:
  bool Done() const { return !clock_.Now().Before(window_end_) && reasm_.Prefix() == offered_; }

  void EndOfWindow() {
    delivered_at_end_ = reasm_.Prefix();
    for (auto& p : paths_) {
      p->useful_wire_at_end = p->useful_wire_bytes;
      p->useful_stream_at_end = p->useful_stream_bytes;
    }
  }

  void ScheduleWake(Path& p, Time t) {
    Time now = clock_.Now();
    if (t.Before(now)) t = now;
    if (!p.wakes.insert(t.Nanos()).second) return;
    events_.At(t, [this, &p, t] {
      p.wakes.erase(t.Nanos());
      Wake(p);
    });
  }

  // Until the window ends the application keeps the send buffer full; what it wrote must
  // all arrive, so a sender that stops taking data fails the run.
  void TopUp(Time now) {
    if (now.Before(window_end_)) offered_ = std::max(offered_, next_offset_ + kSendBuffer);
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
    uint64_t gen = ++p.timer_generation;
    events_.At(deadline, [this, &p, gen] {
      if (gen == p.timer_generation) TimerFired(p);
    });
  }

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
      if (auto old = p.sender->DequeuePacketForRetransmission()) {
        for (const auto& f : old->GetFramesForRetransmission()) {
          auto* sf = dynamic_cast<quic::wire::StreamFrame*>(f.get());
          if (sf == nullptr) continue;
          dp.chunks.push_back({sf->Offset, sf->DataLen()});
          pkt.Frames.push_back(f);
        }
        if (dp.chunks.empty()) continue;
        retransmission = true;
      } else if (TopUp(now), next_offset_ < offered_) {
        auto sf = std::make_shared<quic::wire::StreamFrame>();
        sf->StreamID = 5;
        sf->Offset = next_offset_;
        sf->Data.assign(kPayload, 0);
        dp.chunks.push_back({next_offset_, kPayload});
        next_offset_ += kPayload;
        pkt.Frames.push_back(sf);
      } else {
        return;
      }
      if (auto sw = p.sender->GetStopWaitingFrame(false)) dp.least_unacked = sw->LeastUnacked;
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
      p.sent_bytes += wire;
      if (retransmission) p.retransmitted_bytes += wire;
      if (auto at = p.fwd->Send(now, wire)) {
        events_.At(*at, [this, &p, dp = std::move(dp)] { Arrive(p, dp); });
      }
    }
  }

  void Arrive(Path& p, const DataPacket& dp) {
    if (dp.least_unacked > 1) p.receiver->SetLowerLimit(dp.least_unacked - 1);
    if (auto e = p.receiver->ReceivedPacket(dp.pn, dp.length + kIpUdp, true, ah::kPacketKindStream);
        !e.ok()) {
      Violation("ReceivedPacket: " + e.Text());
    }
    ByteCount fresh = 0;
    for (const auto& c : dp.chunks) fresh += reasm_.Add(c.offset, c.len);
    if (fresh > 0) {
      p.useful_wire_bytes += dp.length + kIpUdp;
      p.useful_stream_bytes += fresh;
    }
    TryAck(p);
    Rearm(p);
  }

  void TryAck(Path& p) {
    auto ack = p.receiver->GetAckFrame();
    if (ack == nullptr) return;
    Time now = clock_.Now();
    ack->PathID = p.id;
    ack->DelayTime = now - ack->PacketReceivedTime;
    if (auto e = ah::CheckAckFrameValid(*ack); !e.ok()) Violation(e.Text());
    ++p.acks_sent;
    PacketNumber carrier = p.next_ack_carrier++;
    if (auto at = p.rev->Send(now, kAckLength + kIpUdp)) {
      events_.At(*at, [this, &p, ack, carrier] {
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
      for (size_t i = n - std::min(n, hist); i < n; ++i) sum += inflight.packets[i].Length;
      if (sum != p->sender->GetBytesInFlight()) {
        Violation("path " + std::to_string(p->id) + ": bytes in flight " +
                  std::to_string(p->sender->GetBytesInFlight()) + " != history " +
                  std::to_string(sum));
      }
      if (auto cp = p->receiver->GetClosePathFrame()) {
        std::vector<quic::utils::PacketInterval> ranges;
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
    if (violations_ == 0) first_violation_ = what;
    ++violations_;
  }

  std::string Summary() {
    using Json = nlohmann::ordered_json;
    double secs = cfg_.seconds;
    double capacity_bytes = 0;
    uint64_t sent = 0, retrans = 0, losses = 0, useful_wire = 0;
    ByteCount cwnd = 0;
    Json per = Json::array();
    for (auto& p : paths_) {
      double cap = p->params.rate_mbps * 1e6 / 8 * secs;
      capacity_bytes += cap;
      sent += p->sent_bytes;
      retrans += p->retransmitted_bytes;
      uint64_t l = p->sender->GetStatistics().losses;
      losses += l;
      useful_wire += p->useful_wire_at_end;
      cwnd += p->sender->GetCongestionWindow();
      Json j;
      j["rate_mbps"] = p->params.rate_mbps;
      j["rtt_ms"] = p->params.rtt_ms;
      j["loss"] = p->params.loss;
      j["goodput_mbps"] = Round4(static_cast<double>(p->useful_stream_at_end) * 8 / secs / 1e6);
      j["utilization"] = Round4(cap > 0 ? static_cast<double>(p->useful_wire_at_end) / cap : 0);
      j["sent_bytes"] = p->sent_bytes;
      j["retransmitted_bytes"] = p->retransmitted_bytes;
      j["retransmission_ratio"] = Round4(
          p->sent_bytes > 0 ? static_cast<double>(p->retransmitted_bytes) / p->sent_bytes : 0);
      j["losses"] = l;
      j["srtt_ms"] = Round4(p->rtt->SmoothedRTT().Nanos() / 1e6);
      j["min_rtt_ms"] = Round4(p->rtt->MinRTT().Nanos() / 1e6);
      j["cwnd_bytes_final"] = p->sender->GetCongestionWindow();
      j["queue_drops"] = p->fwd->Counters().queue_drops;
      j["random_drops"] = p->fwd->Counters().random_drops;
      j["outage_drops"] = p->fwd->Counters().outage_drops + p->rev->Counters().outage_drops;
      j["acks"] = p->acks_sent;
      j["ack_errors"] = p->ack_errors;
      per.push_back(std::move(j));
    }
    Json out;
    out["goodput_mbps"] = Round4(static_cast<double>(delivered_at_end_) * 8 / secs / 1e6);
    out["utilization"] = Round4(capacity_bytes > 0 ? useful_wire / capacity_bytes : 0);
    out["sent_bytes"] = sent;
    out["delivered_bytes"] = reasm_.Prefix();
    out["retransmitted_bytes"] = retrans;
    out["retransmission_ratio"] = Round4(sent > 0 ? static_cast<double>(retrans) / sent : 0);
    out["losses"] = losses;
    out["srtt_ms"] = Round4(paths_[0]->rtt->SmoothedRTT().Nanos() / 1e6);
    out["min_rtt_ms"] = Round4(paths_[0]->rtt->MinRTT().Nanos() / 1e6);
    out["cwnd_bytes_final"] = cwnd;
    out["invariant_violations"] = violations_;
    if (violations_ > 0) out["first_violation"] = first_violation_;
    out["offered_bytes"] = offered_;
    out["all_data_delivered"] = reasm_.Prefix() == offered_;
    out["completion_s"] = done_at_.IsZero() ? -1.0 : Round4((done_at_ - start_).SecondsF());
    out["paths"] = std::move(per);
    return out.dump();
  }

  SimConfig cfg_;
  base::ManualClock clock_;
  EventQueue events_;
  Time start_, window_end_, done_at_;
  std::shared_ptr<cc::OliaGroup> olia_;
  std::vector<std::unique_ptr<Path>> paths_;
  Reassembly reasm_;
  ByteCount next_offset_ = 0;
  ByteCount offered_ = 0;
  ByteCount delivered_at_end_ = 0;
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
                           "path", "rtt-sample-before-data", "outer-gain", "blackout"}) {
    flags.Func(name, "", [&given, name](std::string_view v) {
      given.emplace_back(std::string("--") + name, std::string(v));
      return std::string();
    });
  }
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      return base::Error::New("usage asked for");
    case base::FlagSet::Outcome::kError:
      return base::Error::New(flags.ErrorText());
  }
  if (!flags.Args().empty()) return base::Error::New("unexpected argument " + flags.Args()[0]);
  SimConfig cfg;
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
      cfg.queue_pkts = static_cast<uint64_t>(*r);
    } else if (a == "--seconds") {
      auto r = num(0.001, 3600);
      if (!r.ok()) return r.error();
      cfg.seconds = *r;
    } else if (a == "--seed") {
      auto r = num(0, 1e15);
      if (!r.ok()) return r.error();
      cfg.seed = static_cast<uint64_t>(*r);
    } else if (a == "--path") {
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
      if (extra.size() >= 7) return base::Error::New("--path: at most 8 paths");
      extra.push_back(s);
    } else if (a == "--rtt-sample-before-data") {
      if (v != "0" && v != "1") return base::Error::New("--rtt-sample-before-data: want 0 or 1");
      cfg.rtt_sample_before_data = v == "1";
    } else if (a == "--outer-gain") {
      auto r = num(0, 10);
      if (!r.ok()) return r.error();
      cfg.outer_gain = *r;
    } else if (a == "--blackout") {
      size_t d = v.find('-');
      if (d == std::string::npos) return base::Error::New("--blackout: want A-B (seconds)");
      auto s = Number(a, v.substr(0, d), 0, 3600);
      auto e = Number(a, v.substr(d + 1), 0, 3600);
      if (!s.ok()) return s.error();
      if (!e.ok()) return e.error();
      if (*e < *s) return base::Error::New("--blackout: end before start");
      cfg.blackouts.emplace_back(*s, *e);
    } else {
      return base::Error::New("unknown flag " + a);
    }
  }
  cfg.paths.push_back(first);
  cfg.paths.insert(cfg.paths.end(), extra.begin(), extra.end());
  return cfg;
}

std::string RunSimulation(const SimConfig& cfg) { return Simulation(cfg).Run(); }

}  // namespace lrsim
