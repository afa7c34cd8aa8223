// A UDP relay on loopback between one client and one server address that drops the datagrams
// a test's rule picks, per direction. Rules see a running count, not the clock, so a given
// rule loses the same datagrams in every run however the machine is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/net/ip.h"
#include "base/net/udp_socket.h"

namespace quic::testing {

class DropRelay {
 public:
  // Gets the 0-based index of a datagram in its direction; true drops it.
  using Rule = std::function<bool(uint64_t index)>;
  // Sees each datagram of its direction before the rule does, with the client's address (an
  // on-path observer: it may record it, or send datagrams of its own first).
  using Tap = std::function<void(uint64_t index, base::ByteSpan datagram,
                                 const base::net::UDPAddr& client)>;

  // Listens on 127.0.0.1 (any port) and forwards to `server`; no relay when it cannot bind
  // (Addr() is then empty).
  DropRelay(const base::net::UDPAddr& server, Rule up, Rule down, Tap upTap = nullptr,
            Tap downTap = nullptr);
  ~DropRelay();

  std::string Addr() const { return addr_; }
  uint64_t Dropped(bool up) const { return (up ? upDropped_ : downDropped_).load(); }
  uint64_t Forwarded(bool up) const { return (up ? upForwarded_ : downForwarded_).load(); }

 private:
  void Pump(bool up);

  base::net::UDPAddr server_;
  Rule up_, down_;
  Tap upTap_, downTap_;
  std::unique_ptr<base::net::UDPSocket> front_, back_;
  std::string addr_;
  std::mutex mu_;
  base::net::UDPAddr client_;  // guarded by mu_
  bool haveClient_ = false;    // guarded by mu_
  std::atomic<uint64_t> upDropped_{0}, downDropped_{0}, upForwarded_{0}, downForwarded_{0};
  std::thread upThread_, downThread_;
};

// Once armed, drops the next `count` datagrams of its direction, then none.
class DropWindow {
 public:
  explicit DropWindow(uint64_t count) : count_(count) {}
  void Arm() { armed_.store(true); }
  DropRelay::Rule Rule() {
    return [this](uint64_t) {
      if (!armed_.load()) return false;
      return seen_.fetch_add(1) < count_;
    };
  }

 private:
  const uint64_t count_;
  std::atomic<bool> armed_{false};
  std::atomic<uint64_t> seen_{0};
};

}  // namespace quic::testing
