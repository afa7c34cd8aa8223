// OLIA: the coupled multipath controller. Slow start, recovery and time-outs are the Cubic
// sender's (with a Reno cut); in congestion avoidance each path's window moves by OLIA's
// increase, which weighs its own rate against the sum over the connection's paths and
// shifts window towards the paths with the best loss intervals (the epsilons). Products of
// windows and squared RTTs outgrow 64 bits, so they are taken in 128 (and compared in 192)
// bits, saturating instead of wrapping.
#include "quic/congestion/olia_sender.h"

#include <algorithm>
#include <limits>

namespace quic::congestion {

namespace {
using u128 = unsigned __int128;
constexpr u128 kU128Max = ~u128{0};
constexpr int64_t kCountStep = 1023;

// Tests by division first, because the product itself would wrap before it could be checked.
u128 MulSat(u128 a, u128 b) {
  if (a != 0 && b > kU128Max / a) return kU128Max;
  return a * b;
}
u128 AddSat(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// a x x as a 192-bit value (high 128 bits, low 64 bits).
struct U192 {
  u128 hi;
  uint64_t lo;
};
// Multiplies the two 64-bit halves of x and carries the top of the low product into the high part,
// which cannot overflow.
U192 Mul192(uint64_t a, u128 x) {
  u128 lo_part = static_cast<u128>(a) * static_cast<uint64_t>(x);
  u128 hi_part = static_cast<u128>(a) * static_cast<uint64_t>(x >> 64);
  return {hi_part + (lo_part >> 64), static_cast<uint64_t>(lo_part)};
}

// The cap at INT64_MAX also lets WindowAfterAck negate the result without overflow.
int64_t ToCount(u128 v) {
  constexpr u128 kMax = static_cast<u128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > kMax ? kMax : v);
}
int64_t AddCount(int64_t c, int64_t d) {
  int64_t r;
  if (__builtin_add_overflow(c, d, &r)) {
    return d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

u128 SquaredRTT(const RTTStats& r) {
  int64_t ns = r.SmoothedRTT().Nanos();
  u128 v = ns > 0 ? static_cast<u128>(ns) : 0;
  return v * v;  // < 2^126
}
}  // namespace

// Equal products count as true, so in ComputeEpsilons several tied paths can all be best.
bool MulGreaterEqual(uint64_t a, u128 x, uint64_t b, u128 y) {
  U192 l = Mul192(a, x), r = Mul192(b, y);
  return l.hi != r.hi ? l.hi > r.hi : l.lo >= r.lo;
}

void OliaGroup::Register(protocol::PathID id, std::shared_ptr<OliaSender> sender) {
  std::lock_guard<std::mutex> l(mu_);
  senders_[id] = std::move(sender);
}

size_t OliaGroup::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return senders_.size();
}

std::shared_ptr<OliaSender> OliaGroup::Get(protocol::PathID id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = senders_.find(id);
  return it == senders_.end() ? nullptr : it->second;
}

OliaSender::OliaSender(std::weak_ptr<OliaGroup> group, base::Clock& clock,
                       std::shared_ptr<RTTStats> rtt_stats, PacketNumber initial_window,
                       PacketNumber max_window, double outer_gain)
    : CubicSender(clock, std::move(rtt_stats), true, initial_window, max_window, outer_gain),
      group_(std::move(group)) {}

// The group owns its senders while a sender holds only a weak reference back, so there is no
// ownership cycle. With a null group the sender runs uncoupled.
std::shared_ptr<OliaSender> NewOliaSender(const std::shared_ptr<OliaGroup>& group,
                                          protocol::PathID id, base::Clock& clock,
                                          std::shared_ptr<RTTStats> rtt_stats,
                                          PacketNumber initial_window, PacketNumber max_window,
                                          double outer_gain) {
  auto s = std::make_shared<OliaSender>(group, clock, std::move(rtt_stats), initial_window,
                                        max_window, outer_gain);
  if (group) group->Register(id, s);
  return s;
}

// The returned shared_ptr keeps the group, and so its mutex, alive while the lock is held. If the
// group is gone, no lock is taken and the sender works alone.
OliaSender::GroupLock OliaSender::Lock() const {
  GroupLock g{group_.lock(), {}};
  if (g.group) g.lock = std::unique_lock<std::mutex>(g.group->mu_);
  return g;
}

Olia OliaSender::OliaState() const {
  GroupLock g = Lock();
  return olia_;
}

void OliaSender::SetStateForTest(PacketNumber cwnd, PacketNumber ssthresh, ByteCount loss1,
                                 ByteCount loss2, ByteCount loss3) {
  GroupLock g = Lock();
  congestionWindow_ = cwnd;
  slowstartThreshold_ = ssthresh;
  olia_.loss1 = loss1;
  olia_.loss2 = loss2;
  olia_.loss3 = loss3;
}

std::string OliaSender::GetCongestionInfo() const { return InfoText("olia", "outerGain"); }

void OliaSender::OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount bytes_in_flight) {
  GroupLock g = Lock();
  // Lets CongestionAvoidanceWindow walk senders_ under the lock already held. std::mutex is not
  // recursive, so calling Size or Get there would deadlock. The pointer does not own the group and
  // is cleared before the lock is released.
  lockedGroup_ = g.group.get();
  CubicSender::OnPacketAcked(pn, acked_bytes, bytes_in_flight);
  lockedGroup_ = nullptr;
}

void OliaSender::OnPacketLost(PacketNumber pn, ByteCount lost_bytes, ByteCount bytes_in_flight) {
  // Locked because a sibling's ACK reads this path's window and loss state in ComputeEpsilons.
  GroupLock g = Lock();
  CubicSender::OnPacketLost(pn, lost_bytes, bytes_in_flight);
}

void OliaSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  GroupLock g = Lock();
  CubicSender::OnRetransmissionTimeout(packets_retransmitted);
}

void OliaSender::OnConnectionMigration() {
  GroupLock g = Lock();
  CubicSender::OnConnectionMigration();
}

PacketNumber OliaSender::WindowAfterLoss() {
  // Shifts the oldest mark first; the reverse order would leave loss3 in both. The cast below
  // drops the fraction: at a beta of 0.85, a window of 10 becomes 8.
  olia_.loss1 = olia_.loss2;
  olia_.loss2 = olia_.loss3;
  return static_cast<PacketNumber>(static_cast<float>(congestionWindow_) * RenoBeta());
}

// Gives +1/(n x b_not_m) to best paths below the largest window and -1/(n x m) to paths at it, so
// the shares cancel out. With windows 20, 20 and 10 and only the last path best, they are -1/6,
// -1/6 and +1/3. It writes to every listed sender, so siblings may be listed only under the group
// lock.
void OliaSender::ComputeEpsilons(const std::vector<OliaSender*>& senders) {
  PacketNumber max_w = 0;
  for (const OliaSender* s : senders) max_w = std::max(max_w, s->congestionWindow_);

  // The best bytes-per-RTT^2 ratio, compared exactly by cross products.
  u128 best_r = 0;
  uint64_t best_b = 0;
  for (const OliaSender* s : senders) {
    u128 r = SquaredRTT(*s->rttStats_);
    uint64_t b = s->olia_.SmoothedBytesBetweenLosses();
    // The zero start values let the first path win. A path without an RTT has r = 0 and passes as
    // well.
    if (MulGreaterEqual(b, best_r, best_b, r)) {
      best_r = r;
      best_b = b;
    }
  }
  auto is_best = [&](const OliaSender* s) {
    return MulGreaterEqual(s->olia_.SmoothedBytesBetweenLosses(), best_r, best_b,
                           SquaredRTT(*s->rttStats_));
  };
  uint64_t m = 0, b_not_m = 0;
  for (const OliaSender* s : senders) {
    if (s->congestionWindow_ == max_w) {
      m++;
    } else if (is_best(s)) {
      b_not_m++;
    }
  }
  uint64_t n = senders.size();
  for (OliaSender* s : senders) {
    Olia& o = s->olia_;
    o.epsilonNum = 0;
    o.epsilonDen = 1;
    if (b_not_m == 0) continue;
    if (s->congestionWindow_ < max_w && is_best(s)) {
      o.epsilonNum = 1;
      o.epsilonDen = n * b_not_m;
    } else if (s->congestionWindow_ == max_w) {
      o.epsilonNum = -1;
      o.epsilonDen = n * m;
    }
  }
}

PacketNumber OliaSender::CongestionAvoidanceWindow(ByteCount) {
  std::vector<OliaSender*> senders;
  if (lockedGroup_ != nullptr) {
    senders.reserve(lockedGroup_->senders_.size());
    for (auto& [id, s] : lockedGroup_->senders_) senders.push_back(s.get());
  }
  // Covers a group that is gone and a sender that is not registered or was replaced under its id,
  // so the list is never empty.
  if (std::find(senders.begin(), senders.end(), this) == senders.end()) senders.push_back(this);
  ComputeEpsilons(senders);

  // Sum over paths of their rate relative to this one: 1 + sum W_j x 1024 x srtt / srtt_j.
  int64_t own_ns = rttStats_->SmoothedRTT().Nanos();
  u128 own = own_ns > 0 ? static_cast<u128>(own_ns) : 0;
  u128 d = 1;
  for (const OliaSender* s : senders) {
    int64_t ns = s->rttStats_->SmoothedRTT().Nanos();
    if (ns <= 0) continue;
    // Multiplying before dividing keeps precision. With 10 packets at 50 ms here and 20 at 100 ms
    // on a second path, both terms are 10240 and d ends at 20481.
    d = AddSat(d, MulSat(MulSat(s->congestionWindow_, 1024), own) / static_cast<u128>(ns));
  }
  return std::min(maxTCPCongestionWindow_, WindowAfterAck(MulSat(d, d)));
}

// Adds 1024 x (scaled^2 / (w x rate) + epsilon / w) to sndCwndCnt, taken over the common
// denominator e x w x rate. For a lone path with a window of 10, rate is 10241^2 and each ACK adds
// 102, so from zero the eleventh ACK reaches 1122 and the window becomes 11.
PacketNumber OliaSender::WindowAfterAck(u128 rate) {
  const PacketNumber w = congestionWindow_;
  const u128 e = olia_.epsilonDen;
  const u128 scaled = MulSat(w, 1024);
  const u128 e_s2 = MulSat(e, MulSat(scaled, scaled));
  u128 den = MulSat(MulSat(e, w), rate);
  if (den == 0) den = 1;
  if (olia_.epsilonNum == -1) {
    // The operands are unsigned, so the smaller is subtracted from the larger and the sign is
    // applied afterwards.
    if (rate > e_s2) {
      olia_.sndCwndCnt = AddCount(olia_.sndCwndCnt, -ToCount(MulSat(rate - e_s2, 1024) / den));
    } else {
      olia_.sndCwndCnt = AddCount(olia_.sndCwndCnt, ToCount(MulSat(e_s2 - rate, 1024) / den));
    }
  } else {
    u128 num = olia_.epsilonNum == 1 ? AddSat(rate, e_s2) : e_s2;
    olia_.sndCwndCnt = AddCount(olia_.sndCwndCnt, ToCount(MulSat(num, 1024) / den));
  }
  PacketNumber out = w;
  // Resetting the count drops any excess, so one ACK moves the window by at most one packet.
  if (olia_.sndCwndCnt >= kCountStep) {
    out = w + 1;
    olia_.sndCwndCnt = 0;
  } else if (olia_.sndCwndCnt <= -kCountStep) {
    out = w > 1 ? w - 1 : 1;
    olia_.sndCwndCnt = 0;
  }
  return out;
}

}  // namespace quic::congestion
