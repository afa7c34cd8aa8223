/*
 * Measures every candidate access point at the same time and keeps the usable ones of the
 * best-scoring cluster. For each candidate a sender task paces the pings while a receiver task
 * matches replies to the timestamps sent, and both are joined before the mean is taken. A zero
 * score means no usable answer throughout, from the early returns in udpCheck to the filters in
 * updateAccessPoint.
 */
#include "mpcore/register/access_point.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "base/net/udp_socket.h"
#include "base/task.h"

namespace corvane::register_ {
namespace {

// Waits on the clock's timers, so that a manual clock can drive the pacing.
// The timer holds its own reference: its send may still be inside the channel when Recv returns.
void Sleep(base::Clock& clock, base::Duration d) {
  // One slot lets the timer leave its token even if it fires before Recv starts to wait.
  auto woke = std::make_shared<base::Chan<int>>(1);
  clock.ScheduleAt(clock.Now() + d, [woke] { woke->TrySend(1); });
  woke->Recv();
}

}  // namespace

LatencyResult udpCheck(const AccessInfo& ap, base::Clock& clock, const PingPlan& plan) {
  LatencyResult result{base::Duration(), ap};
  std::string host, port;
  if (base::Error e = base::net::SplitHostPort(ap.PublicAddr, host, port)) {
    LOG_ERROR("Failed to split host port: %v", e);
    return result;
  }
  // Only the host of PublicAddr is used; its port is replaced by plan.port.
  auto target = base::net::ResolveAddr(base::net::JoinHostPort(host, std::to_string(plan.port)));
  if (!target.ok()) {
    LOG_ERROR("Error: %v", target.error());
    return result;
  }
  const bool v4 = target->ip.Is4();
  // The local address takes the target's family, and port 0 lets the system pick a free port.
  auto sock = base::net::UDPSocket::Listen(
      base::net::UDPAddr{v4 ? base::net::IP::V4(0, 0, 0, 0) : base::net::IP(), 0, {}}, clock);
  if (!sock.ok()) {
    LOG_ERROR("Error: %v", sock.error());
    return result;
  }
  base::net::UDPSocket& s = **sock;
  // Guards sent, the set both tasks change. slots and minimum need no lock: the receiver alone
  // writes them, and they are read after the joins.
  std::mutex mu;
  std::set<int64_t> sent;  // timestamps of our pings not yet answered
  base::Chan<int> done(1);
  const int n = plan.pings;
  std::vector<base::Duration> slots(static_cast<size_t>(n));
  // Starts at the longest accepted round trip, which doubles as the mark for no sample; it is
  // logged only and does not affect the score.
  base::Duration minimum = plan.readTimeout;

  base::Task sender = base::Spawn("ap-ping", [&] {
    for (int i = 0; i < n; ++i) {
      int64_t ts = clock.WallNow().UnixNanos();
      {
        std::lock_guard<std::mutex> l(mu);
        // Recorded before sending, or a fast reply could arrive while its timestamp is still
        // unknown and be discarded.
        sent.insert(ts);
      }
      std::string msg = nlohmann::json{{"Content", "ping"}, {"Timestamp", ts}}.dump();
      if (base::Error e = s.SendTo(base::ByteSpan(reinterpret_cast<const uint8_t*>(msg.data()),
                                                  msg.size()),
                                   *target)) {
        LOG_ERROR("Msg: %s, Error: %v", "ping", e);
      }
      Sleep(clock, plan.interval);
    }
    done.TrySend(1);
  });

  base::Task receiver = base::Spawn("ap-pong", [&] {
    std::array<uint8_t, 1024> buf;
    for (int i = 0; i < n; ++i) {
      if (done.TryRecv()) {
        Sleep(clock, plan.readTimeout - plan.interval);
        return;
      }
      // Set once per round, outside the inner loop, so that datagrams from other senders cannot
      // extend the wait.
      s.SetReadDeadline(clock.Now() + plan.readTimeout);
      for (;;) {
        base::net::UDPAddr from;
        auto got = s.RecvFrom(buf.data(), buf.size(), from);
        if (!got.ok()) {
          LOG_ERROR("Error: %v", got.error());
          break;
        }
        // As a connected socket would: only the access point's own datagrams are read.
        if (!from.ip.Equal(target->ip) || from.port != target->port) continue;
        std::string_view text(reinterpret_cast<const char*>(buf.data()), *got);
        size_t brace = text.find('{');
        if (brace == std::string_view::npos) break;
        auto j = nlohmann::json::parse(text.substr(brace), nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("Timestamp") ||
            !j["Timestamp"].is_number_integer()) {
          LOG_ERROR("Error: %v", base::Errorf("invalid reply %q", text));
          break;
        }
        int64_t ts = j["Timestamp"].get<int64_t>();
        base::Duration rtt = clock.WallNow() - base::WallTime::FromUnixNanos(ts);
        bool ours;
        {
          std::lock_guard<std::mutex> l(mu);
          // Erasing both tests and uses up the timestamp, so a duplicated reply is not counted
          // twice.
          ours = sent.erase(ts) == 1;
        }
        // A zero slot means unanswered, hence the strict lower bound; it also drops negative times
        // after the wall clock is set back.
        if (ours && rtt > base::Duration() && rtt <= plan.readTimeout) {
          slots[static_cast<size_t>(i)] = rtt;
          minimum = std::min(minimum, rtt);
        }
        break;
      }
    }
  });
  sender.Join();
  receiver.Join();

  // A weight of 0 counts as 1, since multiplying by it would make a good access point look
  // unanswered.
  double weight = ap.Weight == 0 ? 1 : ap.Weight;
  int64_t sum = 0, count = 0;
  for (auto d : slots) {
    if (d.IsZero()) continue;
    sum += d.Nanos();
    ++count;
  }
  // Lost pings do not enter the mean. With replies of 30 ms and 50 ms and the other slots zero,
  // avg is 40 ms, and a weight of 2 gives a score of 80 ms; lower is better.
  base::Duration avg = base::Duration::Nanoseconds(count > 0 ? sum / count : 0);
  if (minimum == plan.readTimeout) minimum = base::Duration();
  LOG_INFO("AccessPoint %v min RTT = %v avg RTT = %v\n", ap.PublicAddr, minimum, avg);
  result.score = avg * static_cast<int64_t>(std::trunc(weight));
  (void)s.Close();
  return result;
}

base::Error updateAccessPoint(Access& access, const std::vector<AccessInfo>& candidates,
                              base::Clock& clock, const PingPlan& plan) {
  // Room for each check's single result, so TrySend does not drop any; the extra slot keeps the
  // capacity above zero for an empty list.
  base::Chan<LatencyResult> results(candidates.size() + 1);
  {
    base::TaskSet checks;
    for (const AccessInfo& ap : candidates) {
      checks.Spawn("ap-check", [&results, ap, &clock, &plan] {
        results.TrySend(udpCheck(ap, clock, plan));
      });
    }
    // All checks must end before the drain below, which does not wait for results.
    checks.JoinAll();
  }
  std::vector<LatencyResult> all;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (auto r = results.TryRecv()) all.push_back(std::move(*r));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const LatencyResult& a, const LatencyResult& b) { return a.score < b.score; });
  // Zero scores sort ahead of positive ones, so the first entry need not be the best.
  auto best = std::find_if(all.begin(), all.end(),
                           [](const LatencyResult& r) { return !r.score.IsZero(); });
  if (best == all.end()) {
    LOG_ERROR("all AccessPoint udpping failed.");
    return base::Error::New("all AccessPoint udpping failed");
  }
  std::vector<AccessInfo> chosen;
  const std::string cluster = best->info.ClusterID;
  // Keeps score order. With scores 0 (A), 40 (B), 60 (C) and 90 (B), the two B entries are chosen.
  // access is written only after this, so a failed choice leaves the previous lists in place.
  for (const auto& r : all) {
    if (!r.score.IsZero() && r.info.ClusterID == cluster) chosen.push_back(r.info);
  }
  access.PublicInfos = chosen;
  access.DetectInfos = chosen;
  return {};
}

}  // namespace corvane::register_
