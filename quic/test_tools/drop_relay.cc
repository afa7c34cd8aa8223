/*
 * Relays UDP datagrams between a client and a fixed server through two loopback sockets, one
 * facing each side, with one thread per direction. The upward thread records the latest sender as
 * the client, and the downward thread sends the server's datagrams to that address.
 */
#include "quic/test_tools/drop_relay.h"

#include <vector>

#include "base/clock.h"

namespace quic::testing {

DropRelay::DropRelay(const base::net::UDPAddr& server, Rule up, Rule down, Tap upTap, Tap downTap)
    : server_(server),
      up_(std::move(up)),
      down_(std::move(down)),
      upTap_(std::move(upTap)),
      downTap_(std::move(downTap)) {
  const base::net::UDPAddr any{base::net::IP::V4(127, 0, 0, 1), 0, ""};
  auto front = base::net::UDPSocket::Listen(any, base::SystemClock());
  auto back = base::net::UDPSocket::Listen(any, base::SystemClock());
  // Returning here leaves addr_ empty and starts no thread; the destructor copes with both.
  if (!front.ok() || !back.ok()) return;
  front_ = std::move(*front);
  back_ = std::move(*back);
  addr_ = front_->LocalAddr().String();
  // The threads start last because Pump dereferences both sockets at once.
  upThread_ = std::thread([this] { Pump(true); });
  downThread_ = std::thread([this] { Pump(false); });
}

DropRelay::~DropRelay() {
  // Closing wakes the blocked readers; each pump ends at its next read.
  if (front_) (void)front_->Close();
  if (back_) (void)back_->Close();
  if (upThread_.joinable()) upThread_.join();
  if (downThread_.joinable()) downThread_.join();
}

void DropRelay::Pump(bool up) {
  base::net::UDPSocket& in = up ? *front_ : *back_;
  base::net::UDPSocket& out = up ? *back_ : *front_;
  const Rule& rule = up ? up_ : down_;
  const Tap& tap = up ? upTap_ : downTap_;
  std::vector<uint8_t> buf(65536);
  for (uint64_t index = 0;; ++index) {
    base::net::UDPAddr from;
    auto n = in.RecvFrom(buf.data(), buf.size(), from);
    if (!n.ok()) return;
    base::net::UDPAddr to = server_;
    if (up) {
      std::lock_guard l(mu_);
      client_ = from;
      haveClient_ = true;
    } else {
      std::lock_guard l(mu_);
      // A server datagram that comes before any client is known is discarded uncounted, yet still
      // uses up an index.
      if (!haveClient_) continue;
      to = client_;
    }
    // mu_ is already released here, so a slow tap or rule does not hold up the other direction.
    if (tap) tap(index, base::ByteSpan(buf.data(), *n), up ? from : to);
    if (rule && rule(index)) {
      (up ? upDropped_ : downDropped_).fetch_add(1);
      continue;
    }
    (void)out.SendTo(base::ByteSpan(buf.data(), *n), to);
    (up ? upForwarded_ : downForwarded_).fetch_add(1);
  }
}

}  // namespace quic::testing
