/*
 * Compares the road a flow took with the shared direct switch before each read and write. On a
 * mismatch in Global mode the inner deadline moves to the present, and the call is still passed
 * on, so it is the inner connection that reports the timeout to the application.
 */
#include "mpcore/direct_switch_conns.h"

#include "base/log.h"

namespace corvane::core {

Conn::Conn(std::unique_ptr<base::net::Conn> inner, rule::SpeedMode mode, bool direct,
           std::shared_ptr<const DirectSwitches> switches, base::Clock& clock)
    : ForwardingConn(std::move(inner)),
      mode_(mode),
      direct_(direct),
      switches_(std::move(switches)),
      clock_(clock) {}

void Conn::CutIfSwitched() {
  if (mode_ != rule::SpeedMode::kGlobal) return;
  // Relaxed order is enough because no other data is published through the flag. The single load
  // feeds both the comparison and the log line, so the two cannot disagree.
  const bool now = switches_->tcp.load(std::memory_order_relaxed);
  if (now == direct_) return;
  LOG_INFO("[TCP] %v <-> %v update tcp direct to %v", Inner().LocalAddr(), Inner().RemoteAddr(),
           now);
  Inner().SetDeadline(clock_.Now());
}

base::Result<size_t> Conn::Read(uint8_t* p, size_t n) {
  CutIfSwitched();
  return Inner().Read(p, n);
}

base::Error Conn::Write(base::ByteSpan b) {
  CutIfSwitched();
  return Inner().Write(b);
}

PacketConn::PacketConn(std::shared_ptr<base::net::PacketConn> inner, rule::SpeedMode mode,
                       bool direct, std::shared_ptr<const DirectSwitches> switches,
                       base::Clock& clock)
    : inner_(std::move(inner)),
      mode_(mode),
      direct_(direct),
      switches_(std::move(switches)),
      clock_(clock) {}

bool PacketConn::Switched() const {
  return mode_ == rule::SpeedMode::kGlobal &&
         switches_->udp.load(std::memory_order_relaxed) != direct_;
}

base::Result<size_t> PacketConn::ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) {
  if (Switched()) inner_->SetDeadline(clock_.Now());
  return inner_->ReadFrom(p, n, from);
}

base::Error PacketConn::WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) {
  if (Switched()) {
    inner_->SetDeadline(clock_.Now());
    // Switched() was true, so the switch it saw was the opposite of direct_; a second load could
    // already differ. ReadFrom logs nothing, as its peer address is unknown until the read fills
    // it.
    LOG_INFO("[UDP] %v <-> %v update udp direct to %v", inner_->LocalAddr(), to, !direct_);
  }
  return inner_->WriteTo(b, to);
}

}  // namespace corvane::core
