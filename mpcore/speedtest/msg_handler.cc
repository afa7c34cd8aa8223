/*
 * Follows the probes of one MetricConnection and turns their echoes, or the lack of one, into
 * samples. GenerateMsgID numbers the probes per address, WriteMsgHandler stores each sent one in
 * that address's history, and the received-message worker matches replies against it, while sweeps
 * remove the entries left unanswered. Both outcomes go to the attached observers and to the output
 * sink. mu_ guards the address records, the T2Acc address and the start ID; it is released before
 * observers or the sink are called.
 */
#include "mpcore/speedtest/msg_handler.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::speedtest {

using base::Duration;

namespace {

// A probe counts as lost once it is older than DetectTimeout less this margin, for example 1995 ms
// for a timeout of 2 s. A sweep that runs slightly ahead of the full timeout thus still catches
// it.
constexpr Duration kSweepMargin = Duration::Milliseconds(5);

// Nanoseconds since the Unix epoch of an echoed time, in 128 bits: the zero time of an echo
// without a time lies far outside the 64-bit range.
__int128 EchoUnixNanos(const quic::value::ValueTime& t) {
  return (static_cast<__int128>(t.Year1Seconds()) - quic::value::ValueTime::kUnixToYear1) *
             1000000000 +
         t.Nanos();
}

// Saturates instead of wrapping. An echo with the zero time gives a huge difference, which becomes
// Duration::Max and is then refused by the DetectTimeout check.
Duration ClampNanos(__int128 ns) {
  if (ns > INT64_MAX) return Duration::Max();
  if (ns < INT64_MIN) return Duration::Min();
  return Duration::Nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

MsgHandler::MsgHandler(MetricConnection& conn, base::Clock& clock, const MsgCheckConfig& cfg,
                       OutputSink outputs)
    : conn_(conn), clock_(clock), cfg_(cfg), outputs_(std::move(outputs)) {}

void MsgHandler::AttachObserver(std::shared_ptr<Observer> o) {
  LOG_INFO("[Metric] Conn %v %s Add observer:%s", conn_.LocalAddrText(), conn_.GetConnName(),
           o->Name());
  notifier_.Attach(std::move(o));
}

void MsgHandler::AttachT2AccObserver(std::shared_ptr<Observer> o) {
  LOG_INFO("[Metric] Conn %v %s Add t2Acc observer:%s", conn_.LocalAddrText(), conn_.GetConnName(),
           o->Name());
  t2_notifier_.Attach(std::move(o));
}

void MsgHandler::DetachObserver(const std::string& name) {
  LOG_INFO("[Metric] Conn %v %s Delete observer:%s", conn_.LocalAddrText(), conn_.GetConnName(), name);
  notifier_.Detach(name);
}

// The caller holds mu_. Creates the record on first use; the reference stays valid while other
// addresses are added, but not across SetProbeAddrs, which replaces the map.
MsgHandler::ProbeMsgInfo& MsgHandler::RecordLocked(const std::string& addr, const char* what) {
  auto it = probe_addrs_.find(addr);
  if (it == probe_addrs_.end()) {
    LOG_INFO("[Metric] Conn %v %s Add %s:%v handler", conn_.LocalAddrText(), conn_.GetConnName(), what,
             addr);
    it = probe_addrs_.emplace(addr, ProbeMsgInfo()).first;
  }
  return it->second;
}

uint64_t MsgHandler::GenerateMsgID(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each address has its own counter, so two addresses can use the same ID. Replies are therefore
  // matched by address and ID together.
  return RecordLocked(addr, "probe addr").idGenerator++;
}

std::optional<MessageStats> MsgHandler::GetStats(const std::string& addr) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = probe_addrs_.find(addr);
  if (it == probe_addrs_.end()) return std::nullopt;
  return it->second.msgStats;
}

MetricOutput MsgHandler::Output(bool t2, int64_t send_ms, const std::string& public_addr,
                                const std::string& remote, int64_t rtt_ms) const {
  MetricOutput o;
  o.AccMode = AccModeName2Value(conn_.GetConnMode());
  o.ConnName = conn_.GetConnName();
  // T2Acc outputs get interface values of their own: type 2 becomes 1002 and any other type 1001.
  o.IfType = t2 ? (conn_.GetIfType() == 2 ? 1002 : 1001) : conn_.GetIfType();
  o.Timestamp = send_ms;
  o.LocalAddr = conn_.LocalAddrText();
  o.PublicAddr = public_addr;
  o.RemoteAddr = remote;
  o.Rtt = rtt_ms;
  return o;
}

void MsgHandler::Emit(const MetricOutput& o) const {
  if (outputs_) outputs_(o);
}

// The caller holds mu_, so losses are only collected here and reported by ReportLost after the
// lock is released.
void MsgHandler::SweepLocked(const std::string& addr, const std::string& best,
                             std::vector<LostProbe>& lost) {
  const base::Time now = clock_.Now();
  auto it = probe_addrs_.find(addr);
  if (it == probe_addrs_.end()) {
    LOG_DEBUG("[Metric] %s is nil", addr);
    return;
  }
  auto& history = it->second.msgHistory;
  for (auto e = history.begin(); e != history.end();) {
    if (!e->RTT.IsZero() || now - e->SentMono <= cfg_.DetectTimeout - kSweepMargin) {
      ++e;
      continue;
    }
    const int64_t send_ms = e->Timestamp.UnixNanos() / 1000000;
    // For normal probing only the best address counts, and only from the start ID on. Expired
    // probes to other addresses are erased without a report.
    if (addr == best && e->ID >= start_id_) {
      lost.push_back({false, Output(false, send_ms, "", addr, kLostOutputRtt)});
    }
    if (addr == t2_addr_) lost.push_back({true, Output(true, send_ms, "", addr, kLostOutputRtt)});
    e = history.erase(e);
  }
}

void MsgHandler::ReportLost(const std::vector<LostProbe>& lost) const {
  for (const LostProbe& l : lost) {
    // A lost probe has no measured time, so the sample carries the full timeout and the lost flag.
    RTTStats s{conn_.GetConnMode(), conn_.GetConnName(), cfg_.DetectTimeout, true};
    (l.t2 ? t2_notifier_ : notifier_).Notify(s);
    Emit(l.output);
  }
}

void MsgHandler::OnMsgSentCheck(const std::string& addr, const std::string& best) {
  std::vector<LostProbe> lost;
  {
    std::lock_guard<std::mutex> lock(mu_);
    SweepLocked(addr, best, lost);
  }
  ReportLost(lost);
}

void MsgHandler::WriteMsgHandler(const std::string& addr, const MetricMsgMetadata& m,
                                 const std::string& best) {
  std::vector<LostProbe> lost;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = probe_addrs_.find(addr);
    // The record can be gone by now if SetProbeAddrs ran after the ID was handed out; such a probe
    // is not tracked.
    if (it == probe_addrs_.end()) return;
    it->second.msgHistory.push_back(m);
    ++it->second.msgStats.Total.Summary.Tx;
    SweepLocked(addr, best, lost);
  }
  ReportLost(lost);
}

// A candidate needs at least three replies and a positive average, and the T2Acc address is left
// out. The lowest average wins; on a tie the stable sort keeps map order, so the address that
// sorts first is taken. Without candidates the result is empty.
std::string MsgHandler::SelectBestProbeAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, Duration>> candidates;
  for (const auto& [addr, info] : probe_addrs_) {
    const MsgSummaryStats& s = info.msgStats.Total.Summary;
    if (addr == t2_addr_ || s.AvgRTT <= Duration() || s.Rx < 3) continue;
    candidates.emplace_back(addr, s.AvgRTT);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return candidates.empty() ? std::string() : candidates.front().first;
}

bool MsgHandler::SendReceivedMsgToWorker(ReceivedMessage m, base::Context& ctx) {
  return queue_.Send(std::move(m), ctx);
}

void MsgHandler::SetNormalProbeStartMsgID(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  // Takes the next ID to be handed out. If that is 7, replies to probes below 7 still update the
  // statistics but are not notified.
  start_id_ = RecordLocked(addr, "probe addr").idGenerator;
}

void MsgHandler::SetProbeAddrs(const std::vector<std::string>& addrs) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the T2Acc record is carried over, with its counter, history and statistics; other
  // addresses start afresh even if they are listed again.
  std::map<std::string, ProbeMsgInfo> next;
  if (!t2_addr_.empty()) {
    auto it = probe_addrs_.find(t2_addr_);
    if (it != probe_addrs_.end()) next.emplace(t2_addr_, std::move(it->second));
  }
  probe_addrs_ = std::move(next);
  start_id_ = kNoBestStartMsgID;
  for (const std::string& a : addrs) RecordLocked(a, "probe addr");
}

void MsgHandler::SetT2AccProbeAddr(const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  t2_addr_ = addr;
  RecordLocked(addr, "T2Acc probe addr");
}

uint64_t MsgHandler::NormalProbeStartMsgID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_id_;
}

std::string MsgHandler::T2AccProbeAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return t2_addr_;
}

void MsgHandler::StartReceivedMsgWorker(base::Context& ctx) {
  LOG_INFO("[Metric] Conn %v %s Enter StartReceivedMsgWorker", conn_.LocalAddrText(),
           conn_.GetConnName());
  while (auto m = queue_.Recv(ctx)) HandleReceived(*m);
  LOG_INFO("[Metric] Conn %v %s Exit StartReceivedMsgWorker", conn_.LocalAddrText(),
           conn_.GetConnName());
}

// The caller holds mu_. True only for a probe to this very address that is still in the history
// without an RTT.
bool MsgHandler::OutstandingLocked(const std::string& addr, uint64_t id) const {
  auto it = probe_addrs_.find(addr);
  if (it == probe_addrs_.end()) return false;
  const auto& h = it->second.msgHistory;
  return std::any_of(h.begin(), h.end(),
                     [&](const MetricMsgMetadata& e) { return e.ID == id && e.RTT.IsZero(); });
}

void MsgHandler::HandleReceived(const ReceivedMessage& m) {
  const MetricMessage& msg = m.Message;
  const __int128 echo_ns = EchoUnixNanos(msg.Timestamp);
  const Duration rtt = ClampNanos(static_cast<__int128>(m.RcvTime.UnixNanos()) - echo_ns);
  const std::string local = conn_.LocalAddrText();
  const std::string name = conn_.GetConnName();
  // A reply this late is dropped and its history entry left alone, so the sweep can count the
  // probe as lost.
  if (rtt >= cfg_.DetectTimeout) {
    LOG_INFO("[Metric] Conn %v %s received msgId %d rtt %v from %v over DetectTimeout", local, name,
             msg.ID, rtt, m.RemoteAddr);
    return;
  }
  LOG_DEBUG("[Metric] Conn %v %s received msgId %d rtt %v from %v", local, name, msg.ID, rtt,
            m.RemoteAddr);
  const int64_t send_ms = static_cast<int64_t>(echo_ns / 1000000);
  const RTTStats sample{conn_.GetConnMode(), name, rtt, false};
  if (msg.IsT2Acc) {
    std::string t2;
    bool expected = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      t2 = t2_addr_;
      // Looks under the address that was probed, not the one that replied. A reply from elsewhere
      // can thus move the T2Acc address, but only if its ID answers a probe still waiting there.
      expected = !t2.empty() && OutstandingLocked(t2, msg.ID);
    }
    if (m.RemoteAddr != t2) {
      if (!expected) {
        LOG_WARN("[Metric] Conn %v %s drop T2Acc reply msgId %d from %v: no such probe to %v",
                 local, name, msg.ID, m.RemoteAddr, t2);
        return;
      }
      LOG_INFO("[Metric] Conn  %v %s update T2Acc remote addr from %v to %v", local, name, t2,
               m.RemoteAddr);
      {
        std::lock_guard<std::mutex> lock(mu_);
        t2_addr_ = m.RemoteAddr;
      }
      conn_.SetT2AccProbeAddr(m.RemoteAddr);
    }
    t2_notifier_.Notify(sample);
    Emit(Output(true, send_ms, m.PublicAddr, m.RemoteAddr, rtt.Millis()));
  } else if (msg.ID >= NormalProbeStartMsgID()) {
    const std::string best = conn_.BestProbeAddr();
    if (m.RemoteAddr != best) {
      bool expected = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Unlike the T2Acc case, the ID must be outstanding at the replying address itself before
        // that address becomes the best one.
        expected = OutstandingLocked(m.RemoteAddr, msg.ID);
      }
      if (!expected) {
        LOG_WARN("[Metric] Conn %v %s drop reply msgId %d from %v: no such probe to it", local,
                 name, msg.ID, m.RemoteAddr);
        return;
      }
      LOG_INFO("[Metric] Conn  %v %s update remote addr from %v to %v", local, name, best,
               m.RemoteAddr);
      conn_.SetBestRemoteAddr(m.RemoteAddr);
    }
    notifier_.Notify(sample);
    Emit(Output(false, send_ms, m.PublicAddr, m.RemoteAddr, rtt.Millis()));
  }
  std::lock_guard<std::mutex> lock(mu_);
  UpdateStatsLocked(m.RemoteAddr, msg.ID, rtt);
}

void MsgHandler::UpdateStatsLocked(const std::string& addr, uint64_t id, Duration rtt) {
  auto it = probe_addrs_.find(addr);
  if (it == probe_addrs_.end()) {
    LOG_WARN("[Metric] invalid probe addr %v, msgID %d", addr, id);
    return;
  }
  auto& h = it->second.msgHistory;
  auto e = std::find_if(h.begin(), h.end(), [&](const MetricMsgMetadata& x) { return x.ID == id; });
  // Removing the entry keeps a later sweep from reporting the answered probe as lost.
  if (e != h.end()) h.erase(e);
  MsgTotalStats& t = it->second.msgStats.Total;
  MsgSummaryStats& s = t.Summary;
  ++s.Rx;
  // The reply is already counted in Rx; only its time is ignored. Zero must stay out because the
  // fields below use it to mean that there is no sample yet.
  if (rtt <= Duration() || rtt == Duration::Max()) {
    LOG_DEBUG("Ignoring invalid measured rtt: %d", rtt.Micros());
    return;
  }
  if (s.MinRTT.IsZero() || rtt < s.MinRTT) s.MinRTT = rtt;
  if (s.MaxRTT.IsZero() || rtt > s.MaxRTT) s.MaxRTT = rtt;
  t.TotalRTT += rtt;
  // The first sample seeds the average and half of it the deviation: 100 ms gives 100 and 50.
  if (s.SRTT.IsZero()) {
    s.SRTT = rtt;
    s.MdevRTT = rtt / 2;
  } else {
    SmoothRTT(rtt, s.SRTT, s.MdevRTT);
  }
  // With 10 sent and 8 received the loss is 0.2, so probes still under way count as lost until
  // their reply comes. If Rx exceeds Tx, the previous figures stay.
  if (s.Tx != 0 && s.Rx <= s.Tx) {
    s.LossRate = static_cast<double>(s.Tx - s.Rx) / static_cast<double>(s.Tx);
    s.AvgRTT = Duration::Nanoseconds(
        static_cast<int64_t>(static_cast<double>(t.TotalRTT.Nanos()) / static_cast<double>(s.Rx)));
  }
  if (!t.MedianHeap) t.MedianHeap = std::make_shared<Median>();
  t.MedianHeap->Add(rtt);
  s.MedianRTT = t.MedianHeap->Get();
}

}  // namespace corvane::speedtest
