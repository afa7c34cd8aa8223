/*
 * Finds the client's public address by sending small UDP packets to probe servers and reading what
 * they report. A sender task and a receiver task share one socket, a stop flag and a mutex-guarded
 * list of probed addresses, and the receiver passes the first usable answer through a channel to
 * the calling function. That function waits for it or for the time limit, then joins both tasks
 * before it closes the socket and returns, since they use its local variables by reference.
 */
#include "mpcore/register/public_ip.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "base/net/udp_socket.h"
#include "base/task.h"
#include "mpcore/utils/settings.h"

namespace corvane::register_ {

std::vector<std::string> BuiltinPongServers() {
  // Placeholders in the documentation ranges until a deployment names its probe servers.
  std::string def;
  for (int i = 1; i <= 84; ++i) {
    const char* net = i <= 28 ? "192.0.2." : i <= 56 ? "198.51.100." : "203.0.113.";
    int host = (i - 1) % 28 + 1;
    if (!def.empty()) def += ',';
    def += base::Sprintf("%s%d:8888", net, host);
  }
  return utils::SettingList("CORVANE_PONG_SERVERS", def);
}

std::string DetectPublicIP(const std::vector<std::string>& pongServers, base::Clock& clock) {
  const std::vector<std::string> probes = pongServers.empty() ? BuiltinPongServers() : pongServers;
  LOG_INFO("detecting public IP using %d probe addresses", probes.size());
  auto sock = base::net::UDPSocket::Listen(base::net::UDPAddr{base::net::IP(), 0, {}}, clock);
  if (!sock.ok()) {
    LOG_ERROR("failed to create UDP connection for public IP detection: %v", sock.error());
    return {};
  }
  base::net::UDPSocket& s = **sock;
  const base::Duration limit = base::kSecond * 3;
  s.SetReadDeadline(clock.Now() + limit);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<base::net::UDPAddr> probed;
  // One slot is enough, because the receiver returns after its first result.
  base::Chan<std::string> result(1);

  base::Task receiver = base::Spawn("pubip-recv", [&] {
    std::array<uint8_t, 256> buf;
    while (!stop.load()) {
      base::net::UDPAddr from;
      auto got = s.RecvFrom(buf.data(), buf.size(), from);
      if (!got.ok()) {
        LOG_DEBUG("receive stopped: %v", got.error());
        return;
      }
      LOG_DEBUG("received response from %s", from.String());
      bool known = false;
      {
        std::lock_guard<std::mutex> l(mu);
        for (const auto& p : probed) known = known || (p.ip.Equal(from.ip) && p.port == from.port);
      }
      if (!known) continue;  // only the servers asked may tell us our address
      std::string_view text(reinterpret_cast<const char*>(buf.data()), *got);
      // Without a TAB, find gives npos and the whole text is kept.
      text = text.substr(0, text.find('\t'));
      // Only an address: whatever else a server says must not become ours.
      auto addr = base::net::UDPAddr::Parse(text);
      // A text can parse and still be refused: the zero address and an address with a zone are of
      // no use as a public address.
      if (!addr.ok() || addr->ip.IsZero() || !addr->zone.empty()) {
        LOG_DEBUG("ignored an answer that is no ip:port from %s", from.String());
        continue;
      }
      LOG_INFO("detected public IP: %s (from %s)", addr->String(), from.String());
      result.TrySend(addr->String());
      return;
    }
  });

  base::Task sender = base::Spawn("pubip-send", [&] {
    size_t sentCount = 0;
    // The flag is read only between probes, so the Join below may have to wait for a lookup or a
    // 10 ms pause in progress.
    for (size_t i = 0; i < probes.size() && !stop.load(); ++i) {
      auto addr = base::net::ResolveAddr(probes[i]);
      if (!addr.ok()) {
        LOG_ERROR("failed to resolve detect address %s: %v", probes[i], addr.error());
        continue;
      }
      {
        // Recorded before the packet goes out, so that a very fast answer already finds its server
        // in the list.
        std::lock_guard<std::mutex> l(mu);
        probed.push_back(*addr);
      }
      static constexpr uint8_t kPing[] = {'P', 'I', 'N', 'G'};
      if (base::Error e = s.SendTo(base::ByteSpan(kPing, 4), *addr)) {
        LOG_ERROR("failed to send probe packet to %s: %v", probes[i], e);
        continue;
      }
      ++sentCount;
      LOG_DEBUG("sent probe packet to %s", probes[i]);
      if (i + 1 < probes.size()) {
        // The timer holds its own reference: its send may still be inside the channel when
        // Recv returns.
        auto woke = std::make_shared<base::Chan<int>>(1);
        clock.ScheduleAt(clock.Now() + base::kMillisecond * 10, [woke] { woke->TrySend(1); });
        woke->Recv();
      }
    }
    LOG_DEBUG("public IP probe sent %d probes", sentCount);
  });

  auto got = result.RecvUntil(clock.Now() + limit, clock);
  // Set before the joins, because it is what ends the sender early; the receiver also reads it
  // between two packets.
  stop.store(true);
  s.SetReadDeadline(clock.Now());  // wakes the receiver
  receiver.Join();
  sender.Join();
  (void)s.Close();
  if (!got) {
    LOG_WARN("failed to detect public IP: timeout after %v", limit);
    return {};
  }
  return *got;
}

}  // namespace corvane::register_
