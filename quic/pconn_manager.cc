/*
 * Opens and reads the UDP sockets of one connection: a general socket, pconnAny_, plus sockets
 * keyed by local address text in pconns_, which a client opens per chosen interface. Setup must
 * come first; it stores the general socket and starts Run, which starts a reader for it, opens a
 * client's interface sockets, then waits for the close signal. Readers pass batches of datagrams
 * to onPacket_ until a read fails. mutex_ guards the sockets and address lists, and Shutdown
 * signals, closes and then joins the tasks.
 */
#include "quic/pconn_manager.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/net/udp_tuning.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {
namespace {

bool AnyIP(const base::net::IP& ip) { return ip.IsZero() || ip.IsUnspecified(); }

}  // namespace

// Failing to open the socket is an error, but a refused buffer size or device binding is only
// logged and the socket is still returned. An empty device means no binding is tried.
base::Result<std::shared_ptr<base::net::UDPSocket>> ListenUDP(std::string_view network,
                                                              const base::net::UDPAddr& addr,
                                                              protocol::ConnectionID connID,
                                                              base::Clock& clock,
                                                              const std::string& device) {
  if (network.rfind("tcp", 0) == 0) {
    return base::Error::New(base::Sprintf("ListenUDP: %s is not supported", network));
  }
  // rfind with position 0 is a prefix test, so "udp4" passes while plain "udp" and "udp6" are
  // refused here.
  if (network.rfind("udp4", 0) != 0) return base::Error::New("pto udf");
  base::net::UDPAddr at = addr;
  // An unset IP becomes the IPv4 wildcard first, because the Is4 check below judges the address
  // actually used.
  if (at.ip.IsZero()) at.ip = base::net::IP::V4(0, 0, 0, 0);
  if (!at.ip.Is4()) return base::Error::New(base::Sprintf("address %s: not IPv4", at.String()));
  auto s = base::net::UDPSocket::Listen(at, clock);
  if (!s.ok()) {
    LOG_ERROR("CID %x create udp socket err:%s", connID, s.error());
    return s.error();
  }
  std::shared_ptr<base::net::UDPSocket> sock = std::move(*s);
  base::net::BufferSizes sizes = base::net::SetBufferSizes(*sock, kPconnBufferBytes);
  if (sizes.rcvErr) LOG_ERROR("CID %x SetsockoptUint64 rcv err:%s", connID, sizes.rcvErr);
  if (sizes.sndErr) LOG_ERROR("CID %x SetsockoptUint64 snd err:%s", connID, sizes.sndErr);
  // The kernel reports twice what it keeps for data.
  if (sizes.rcv / 2 < kPconnBufferBytes || sizes.snd / 2 < kPconnBufferBytes) {
    LOG_WARN("CID %x socket %v buffers in force: rcv %d snd %d (asked %d)", connID,
             sock->LocalAddr(), sizes.rcv / 2, sizes.snd / 2, kPconnBufferBytes);
  } else {
    LOG_DEBUG("CID %x socket %v buffers in force: rcv %d snd %d", connID, sock->LocalAddr(),
              sizes.rcv / 2, sizes.snd / 2);
  }
  if (!device.empty()) {
    if (base::Error e = base::net::BindToDevice(*sock, device)) {
      LOG_WARN("CID %x socket %v not tied to %s, it leaves by the routing table: %v", connID,
               sock->LocalAddr(), device, e);
    }
  }
  return sock;
}

std::pair<std::string, std::string> GetIPInterface(const base::net::IP& ip) {
  auto ifaces = base::net::Interfaces();
  if (!ifaces.ok()) {
    LOG_WARN("list interface fail: %v", ifaces.error());
    return {"unknown", "unknown"};
  }
  // The wildcard belongs to no single interface, so it is answered before the search. A failed
  // listing has already returned "unknown", even for 0.0.0.0.
  if (ip.Is4() && ip.IsUnspecified()) return {"default", "default"};
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      if (a.ip.Equal(ip)) return {iface.name, iface.name};
    }
  }
  return {"unknown", "unknown"};
}

PconnManager::PconnManager(protocol::Perspective perspective, protocol::ConnectionID connID,
                           base::Clock& clock, PacketHandler onPacket)
    : perspective_(perspective),
      connID_(connID),
      clock_(clock),
      onPacket_(std::move(onPacket)) {}

PconnManager::~PconnManager() { Shutdown(); }

// The order matters: the signal releases Run from its wait, closing the sockets ends the readers'
// loops, and only then can JoinAll return. Repeating the call is harmless because ClosePconns does
// its work once.
void PconnManager::Shutdown() {
  closeConns_.TrySend(true);
  ClosePconns();
  tasks_.JoinAll();
}

// A socket passed in is shared, not borrowed: ClosePconns closes it with the rest. Without one, a
// client gets an IPv4 socket from ListenUDP, while the server branch listens directly and so skips
// the buffer sizing done there.
base::Error PconnManager::Setup(std::shared_ptr<base::net::UDPSocket> pconn,
                                const base::net::UDPAddr& localAddr,
                                std::vector<std::string> ifNames) {
  {
    std::lock_guard lock(mutex_);
    multiPathIfNames_ = std::move(ifNames);
    if (pconn) {
      pconnAny_ = std::move(pconn);
    } else {
      base::Result<std::shared_ptr<base::net::UDPSocket>> s = base::Error();
      if (perspective_ == protocol::PerspectiveClient) {
        s = ListenUDP("udp4", base::net::UDPAddr{}, connID_, clock_);
      } else {
        auto u = base::net::UDPSocket::Listen(base::net::UDPAddr{}, clock_);
        if (u.ok()) {
          s = std::shared_ptr<base::net::UDPSocket>(std::move(*u));
        } else {
          s = u.error();
        }
      }
      if (!s.ok()) {
        LOG_ERROR("[pcm-windows] CID %x create pconn any failed: %v", connID_, s.error());
        return base::Error::Wrap(
            s.error(), base::Sprintf("listen udp %s->%s", localAddr.String(), localAddr.String()));
      }
      pconnAny_ = *s;
    }
    LOG_INFO("[pcm-windows] CID %x created pconn any on %s ", connID_,
             pconnAny_->LocalAddr().String());
  }
  // Run reads pconnAny_ at once, so it starts only after that field is set and the lock released.
  tasks_.Spawn("pconnManager", [this] { Run(); });
  return {};
}

void PconnManager::Run() {
  std::shared_ptr<base::net::UDPSocket> any = PconnAny();
  tasks_.Spawn("pconn reader", [this, any] { Listen(any); });
  LOG_INFO("[pcm-windows] CID %x pconnManager run", connID_);
  if (perspective_ == protocol::PerspectiveClient) {
    if (base::Error e = CreatePconns()) {
      // Sockets opened before the failure stay in use until the connection closes them below.
      LOG_ERROR("[pcm-windows] CID %x create pconns failed: %v", connID_, e);
    }
  }
  closeConns_.Recv();
  LOG_INFO("[pcm-windows] CID %x received closeConns signal", connID_);
  ClosePconns();
}

// Reads multiPathIfNames_ without locking; the calls here come from CreatePconnsLocked, whose
// caller holds mutex_.
bool PconnManager::JoinAggregation(const std::string& name) const {
  return std::find(multiPathIfNames_.begin(), multiPathIfNames_.end(), name) !=
         multiPathIfNames_.end();
}

base::Error PconnManager::CreatePconns() {
  std::lock_guard lock(mutex_);
  return CreatePconnsLocked();
}

// Needs mutex_ held. A socket that fails to open ends the pass at once, so later interfaces and
// the check for missing names are not reached.
base::Error PconnManager::CreatePconnsLocked() {
  auto ifaces = base::net::Interfaces();
  if (!ifaces.ok()) return ifaces.error();
  // "default" is a reserved name for a wildcard socket tied to no interface, which is why the
  // missing-name check skips it.
  if (JoinAggregation("default")) {
    auto a = CreatePconnLocked(base::net::IP::V4(0, 0, 0, 0), nullptr);
    if (!a.ok()) return a.error();
    localAddrs_.push_back(*a);
    networkAddrs_["default"] = a->String();
  }
  for (const auto& iface : *ifaces) {
    if (!JoinAggregation(iface.name) || !iface.up) continue;
    for (const auto& addr : iface.addrs) {
      if (!addr.ip.IsGlobalUnicast() || !addr.ip.Is4()) continue;
      // Only IPs are compared, since each socket gets its own port. An address already listed, for
      // example one shared by two interfaces, is not opened twice.
      bool seen = std::any_of(localAddrs_.begin(), localAddrs_.end(),
                              [&](const base::net::UDPAddr& l) { return l.ip.Equal(addr.ip); });
      if (seen) continue;
      auto a = CreatePconnLocked(addr.ip, &iface);
      if (!a.ok()) return a.error();
      localAddrs_.push_back(*a);
      // One entry is kept per interface: with two IPv4 addresses, localAddrs_ gains both but
      // networkAddrs_ keeps the later one.
      networkAddrs_[iface.name] = a->String();
    }
  }
  LOG_INFO("[pcm-ios] CID %x initinal pcm localAddrs:%v, networkAddrs:%v", connID_, localAddrs_,
           networkAddrs_);
  // A name the host does not have (a typing error, a renamed link) would otherwise leave its
  // paths out without a word; the interfaces that exist keep their sockets.
  std::string missing;
  for (const auto& name : multiPathIfNames_) {
    if (name == "default") continue;
    // An interface that exists but is down counts as found, so it yields neither a socket nor an
    // error. With "default", "wlan9" and "eth7" requested and only eth7 present, the error names
    // wlan9 alone.
    const bool found = std::any_of(ifaces->begin(), ifaces->end(),
                                   [&](const base::net::Interface& i) { return i.name == name; });
    if (!found) missing += base::Sprintf("%s%q", missing.empty() ? "" : ", ", name);
  }
  if (!missing.empty()) return base::Error::New("no such network interface: " + missing);
  return {};
}

base::Result<base::net::UDPAddr> PconnManager::CreatePconn(const base::net::IP& ip,
                                                           const base::net::Interface* iface) {
  std::lock_guard lock(mutex_);
  return CreatePconnLocked(ip, iface);
}

// Needs mutex_ held. It records the socket in pconns_ only; localAddrs_ and networkAddrs_ are
// filled by CreatePconnsLocked.
base::Result<base::net::UDPAddr> PconnManager::CreatePconnLocked(
    const base::net::IP& ip, const base::net::Interface* iface) {
  // Nothing opens after close-all: its reader would never be stopped.
  if (closed_.IsClosed()) return base::Error::New("use of closed network connection");
  auto s = ListenUDP("udp4", base::net::UDPAddr{ip, 0, ""}, connID_, clock_,
                     iface != nullptr && !AnyIP(ip) ? iface->name : "");
  if (!s.ok()) return s.error();
  std::shared_ptr<base::net::UDPSocket> sock = *s;
  // Port 0 lets the system choose, so the key must come from the bound socket, not from the
  // requested address.
  base::net::UDPAddr local = sock->LocalAddr();
  pconns_[local.String()] = sock;
  LOG_INFO("[pcm-ios] CID %x created pconn on %s", connID_, local.String());
  tasks_.Spawn("pconn reader", [this, sock] { Listen(sock); });
  // mutex_ is still held, so this must not wait for a receiver.
  changePaths_.TrySend(true);
  return local;
}

// The reader's own shared_ptr keeps the socket object alive after pconns_ drops it. No lock is
// held around onPacket_, so the handler can call the manager's locking methods.
void PconnManager::Listen(std::shared_ptr<base::net::UDPSocket> pconn) {
  // Taken up front because it is the key for ClosePconn, needed after the socket may have been
  // closed.
  const std::string local = pconn->LocalAddr().String();
  LOG_WARN("[pcm-windows] CID %x start read from pconn %v", connID_, local);
  base::Error err;
  DatagramBatchReader reader(true);
  std::vector<ReceivedRawPacket> batch;
  batch.reserve(kReadBatch);
  for (;;) {
    auto n = reader.Read(*pconn);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    // One time is read per batch, so its packets share the same receive time.
    const base::Time now = clock_.Now();
    for (size_t i = 0; i < *n; ++i) {
      PacketBuffer b = reader.Take(i);
      // Slots without a buffer are skipped: a read of 3 with one unheld delivers 2 packets, and a
      // read with none held makes no call.
      if (!b.Held()) continue;
      batch.push_back(ReceivedRawPacket{pconn, reader.From(i), std::move(b), now});
    }
    if (!batch.empty()) {
      onPacket_(batch);
      batch.clear();
    }
  }
  LOG_WARN("[pcm-windows] CID %x read from pconn %v err: %v", connID_, local, err);
  // Removes the socket if its own read failed. After ClosePconns the entry is already gone, and
  // pconnAny_ is never in the map, so in those cases nothing happens.
  ClosePconn(local);
  LOG_WARN("[pcm-windows] CID %x stop read from pconn %v", connID_, local);
}

void PconnManager::ClosePconn(const std::string& localAddrText) {
  std::lock_guard lock(mutex_);
  auto it = pconns_.find(localAddrText);
  if (it == pconns_.end()) return;
  LOG_INFO("[pcm-windows] CID %x closed pconn %s", connID_, localAddrText);
  it->second->Close();
  pconns_.erase(it);
}

void PconnManager::ClosePconns() {
  // Run and Shutdown can both get here; call_once makes the later caller wait for the first to
  // finish, then return.
  std::call_once(closeOnce_, [this] {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [k, v] : pconns_) names.push_back(k);
    LOG_INFO("[pcm-windows] CID %x close pconns %v", connID_, names);
    for (auto& [k, v] : pconns_) v->Close();
    pconns_.clear();
    if (pconnAny_) pconnAny_->Close();
    // Set under the same lock as the closing, so a concurrent CreatePconnLocked either registered
    // its socket in time to be closed above or finds closed_ set and opens nothing.
    closed_.Close();
  });
}

std::shared_ptr<base::net::UDPSocket> PconnManager::PconnAny() const {
  std::lock_guard lock(mutex_);
  return pconnAny_;
}

// Returns null for an unknown or already closed address, and also for pconnAny_, which has its own
// accessor.
std::shared_ptr<base::net::UDPSocket> PconnManager::Pconn(const std::string& text) const {
  std::lock_guard lock(mutex_);
  auto it = pconns_.find(text);
  return it == pconns_.end() ? nullptr : it->second;
}

// Returns a copy. ClosePconn does not trim this list, so it can include addresses whose sockets
// have closed.
std::vector<base::net::UDPAddr> PconnManager::LocalAddrs() const {
  std::lock_guard lock(mutex_);
  return localAddrs_;
}

std::map<std::string, std::string> PconnManager::NetworkAddrs() const {
  std::lock_guard lock(mutex_);
  return networkAddrs_;
}

// Counts the entries of pconns_, leaving out pconnAny_; it is 0 after ClosePconns.
size_t PconnManager::OpenPconns() const {
  std::lock_guard lock(mutex_);
  return pconns_.size();
}

}  // namespace quic
