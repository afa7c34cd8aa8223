// The wrappers of the connections that flow dispatch hands back: they cut a Global flow at its
// next read or write once the direct switch of its protocol no longer matches the road it took
// (an accelerated flow when the switch is turned on, a direct one when it is turned off), by
// moving the inner connection's deadline to now. Flows of other speed modes are never cut.
#pragma once

#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/net/conn.h"
#include "mpcore/rule/speed_mode.h"

namespace corvane::core {

// The run-time direct switches of one Instance: written under the instance lock, read by the
// wrappers without it.
struct DirectSwitches {
  std::atomic<bool> tcp{false};
  std::atomic<bool> udp{false};
};

class Conn final : public base::net::ForwardingConn {
 public:
  Conn(std::unique_ptr<base::net::Conn> inner, rule::SpeedMode mode, bool direct,
       std::shared_ptr<const DirectSwitches> switches, base::Clock& clock);
  base::Result<size_t> Read(uint8_t* p, size_t n) override;
  base::Error Write(base::ByteSpan b) override;

  rule::SpeedMode SpeedMode() const { return mode_; }
  bool Direct() const { return direct_; }

 private:
  void CutIfSwitched();

  const rule::SpeedMode mode_;
  const bool direct_;
  std::shared_ptr<const DirectSwitches> switches_;
  base::Clock& clock_;
};

class PacketConn final : public base::net::PacketConn {
 public:
  PacketConn(std::shared_ptr<base::net::PacketConn> inner, rule::SpeedMode mode, bool direct,
             std::shared_ptr<const DirectSwitches> switches, base::Clock& clock);
  base::Result<size_t> ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) override;
  base::Error WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) override;
  base::Error Close() override { return inner_->Close(); }
  base::net::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(base::Time t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { inner_->SetWriteDeadline(t); }

  rule::SpeedMode SpeedMode() const { return mode_; }
  bool Direct() const { return direct_; }
  base::net::PacketConn& Inner() { return *inner_; }

 private:
  bool Switched() const;

  std::shared_ptr<base::net::PacketConn> inner_;
  const rule::SpeedMode mode_;
  const bool direct_;
  std::shared_ptr<const DirectSwitches> switches_;
  base::Clock& clock_;
};

}  // namespace corvane::core
