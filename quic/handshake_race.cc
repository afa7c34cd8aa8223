/*
 * Runs one detached thread per candidate interface, each checking the interface, binding a socket
 * and dialling. The threads and the caller share a reference-counted state: a successful dial
 * offers its client there, and a failed one appends its cause to a common text. A further thread
 * waits for all candidates and then closes the result, which releases a caller for whom nobody
 * won. The caller returns on the first client, while slower dials may still be running.
 */
#include "quic/handshake_race.h"

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/one_shot.h"
#include "base/wait_group.h"
#include "quic/pconn_manager.h"

namespace quic {

base::Result<base::net::IP> CheckBindInterface(const base::net::Interface& iface) {
  if (!iface.up) return base::Error::New("iface is link down");
  if (iface.loopback) return base::Error::New("iface is lookback");
  for (const auto& a : iface.addrs) {
    // The first IPv4 address in list order wins; IPv6 entries before it are skipped.
    if (a.ip.Is4()) return a.ip;
  }
  return base::Error::New("iface no addrs");
}

base::Result<base::net::IP> CheckBindInterfaceByName(const std::string& name) {
  auto all = base::net::Interfaces();
  if (!all.ok()) return all.error();
  for (const auto& i : *all) {
    if (i.name == name) return CheckBindInterface(i);
  }
  return base::Error::New("route ip+net: no such network interface");
}

namespace {

// Shared by the race tasks and the dialling caller, which may return before they end.
struct RaceState {
  // Guards failure, which several race threads may extend at once.
  std::mutex mu;
  std::string failure = kMultipathDialError;
  base::OneShot<std::shared_ptr<Client>> result;
  base::WaitGroup running;

  // Appends to the text so far, so failures of a and b in that order read as the base message
  // followed by "a", its cause, "b" and its cause.
  void Fail(const std::string& name, const std::string& cause) {
    std::lock_guard l(mu);
    failure = base::Sprintf("%s %s %s", failure, name, cause);
  }
};

void RaceOne(std::shared_ptr<RaceState> st, std::string name,
             std::vector<base::net::UDPAddr> remotes, std::string host,
             std::shared_ptr<const crypto::TLSConfig> tls, Config config, base::Clock* clock) {
  auto ip = CheckBindInterfaceByName(name);
  if (!ip.ok()) {
    st->Fail(name, ip.error().Text());
    return;
  }
  base::Clock& c = clock ? *clock : base::SystemClock();
  // Tied to the interface as the socket manager ties its sockets: on Linux the bound address
  // alone does not pick the outgoing link, and the race would measure the default route.
  auto sock = ListenUDP("udp4", base::net::UDPAddr{*ip, 0, {}}, 0, c, name);
  if (!sock.ok()) {
    st->Fail(name, sock.error().Text());
    return;
  }
  auto client = DialNonFWSecure(*sock, remotes, host, std::move(tls), &config, clock);
  if (!client.ok()) {
    st->Fail(name, client.error().Text());
    return;
  }
  LOG_WARN("DialMultiAddrsMultiPlatform handshake %x success with interface %s",
           (*client)->ConnectionID(), name);
  // Offer refuses a client once another has been taken, so the loser has to close its own session
  // here.
  if (!st->result.Offer(*client)) {
    (*client)->Close(base::Error());
    LOG_WARN("DialMultiAddrsMultiPlatform closes extra %x session", (*client)->ConnectionID());
  }
}

}  // namespace

base::Result<std::shared_ptr<Client>> DialMultiAddrsMultiPlatform(
    const std::vector<base::net::UDPAddr>& remotes, const std::vector<std::string>& addrTexts,
    std::shared_ptr<const crypto::TLSConfig> tls, const Config& config, base::Clock* clock) {
  if (remotes.empty() || addrTexts.empty()) {
    return base::Error::New("DialMultiAddrs: no gateway address given");
  }
  std::vector<std::string> names;
  for (const auto& [name, attrs] : config.AggregatedIfaces) names.push_back(name);
  if (names.empty()) {
    auto all = base::net::Interfaces();
    if (!all.ok()) return all.error();
    for (const auto& i : *all) names.push_back(i.name);
  }
  auto st = std::make_shared<RaceState>();
  // The full count is added before any thread starts; otherwise the waiting thread could see zero
  // and close the result too early.
  st->running.Add(static_cast<int>(names.size()));
  for (const auto& name : names) {
    // Everything is captured by value because the thread can outlive this call. The clock is only
    // a pointer, so a caller that passes one must keep it alive until every dial has ended.
    std::thread([st, name, remotes, host = addrTexts[0], tls, config, clock] {
      RaceOne(st, name, remotes, host, tls, config, clock);
      st->running.Done();
    }).detach();
  }
  std::thread([st] {
    st->running.Wait();
    st->result.Close();
  }).detach();
  if (auto won = st->result.Wait()) return *won;
  // Losing threads have all finished by now if no client was offered, so the text names every
  // candidate.
  std::lock_guard l(st->mu);
  return base::Error::New(st->failure);
}

}  // namespace quic
