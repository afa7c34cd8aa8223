/*
 * Dials a gateway and keeps one session running for the client, replacing it at most once when the
 * gateway asks for another QUIC version. Dialling sets up the sockets, creates the first session,
 * starts the run task and then waits for the version outcome, a handshake event or the end of that
 * task. Received datagrams enter through HandleRawPackets, which filters them and queues them for
 * the current session under mutex_. A version switch changes the session, version and connection
 * ID together under that mutex. Close ends the session, joins the run task and then shuts down the
 * sockets.
 */
#include "quic/client.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "base/select.h"
#include "quic/closing.h"
#include "quic/handshake_race.h"
#include "quic/internal/wire/public_reset.h"
#include "quic/qerr/errors.h"
#include "quic/version_negotiation.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/connection.h"

namespace quic {

// Returns a reference to the stored factory, so assigning to it changes how later sessions are
// made, including the one created by a version switch.
ClientSessionFactory& clientSessionFactory() {
  static ClientSessionFactory f = [](SessionParams p) { return Session::New(std::move(p)); };
  return f;
}

base::Result<std::shared_ptr<Client>> DialMultiAddrs(const std::vector<std::string>& addrs,
                                                     std::shared_ptr<const crypto::TLSConfig> tls,
                                                     const Config* config, base::Clock* clock) {
  if (addrs.empty()) return base::Error::New("DialMultiAddrs: no gateway address given");
  std::vector<base::net::UDPAddr> remotes;
  // One address that does not resolve fails the whole dial, even if others did.
  for (const auto& a : addrs) {
    auto r = base::net::ResolveAddr(a);
    if (!r.ok()) return r.error();
    remotes.push_back(*r);
  }
  if (config && config->EnableMultipathHandshake) {
    return DialMultiAddrsMultiPlatform(remotes, addrs, std::move(tls), *config, clock);
  }
  return DialNonFWSecure(nullptr, remotes, addrs[0], std::move(tls), config, clock);
}

base::Result<std::shared_ptr<Client>> DialNonFWSecure(
    std::shared_ptr<base::net::UDPSocket> pconn, const std::vector<base::net::UDPAddr>& remotes,
    const std::string& host, std::shared_ptr<const crypto::TLSConfig> tls, const Config* config,
    base::Clock* clock) {
  if (remotes.empty()) return base::Error::New("DialNonFWSecure: no gateway address given");
  std::shared_ptr<Client> c(new Client());
  c->clock_ = clock ? clock : &base::SystemClock();
  // A configured ServerName wins; otherwise the name is the host part of the dialled address, and
  // an address that cannot be split into host and port fails the dial.
  if (tls && !tls->ServerName.empty()) {
    c->hostname_ = tls->ServerName;
  } else {
    std::string h, port;
    if (base::Error e = base::net::SplitHostPort(host, h, port)) return e;
    c->hostname_ = h;
  }
  auto id = protocol::GenerateConnectionID();
  if (!id.ok()) return id.error();
  c->connectionID_ = *id;
  c->config_ = PopulateClientConfig(config);
  // The callback holds a plain pointer because the client owns the manager, and a shared pointer
  // would keep both alive forever. In return, Close must shut the manager down before the client's
  // fields go away.
  c->pconnMgr_ = std::make_unique<PconnManager>(
      protocol::PerspectiveClient, *id, *c->clock_,
      [client = c.get()](std::span<ReceivedRawPacket> raws) { client->HandleRawPackets(raws); });
  std::vector<std::string> ifNames;
  for (const auto& [name, attrs] : c->config_.AggregatedIfaces) ifNames.push_back(name);
  if (base::Error e = c->pconnMgr_->Setup(std::move(pconn), base::net::UDPAddr{}, ifNames)) return e;
  // The packet handler may be called from here on, but it does not read these fields until
  // session_ has been set under the mutex.
  c->tlsConf_ = tls;
  c->dialled_ = remotes;
  // The first configured version is the one offered, so the list must not be empty here.
  c->version_ = c->config_.Versions.front();
  LOG_INFO("Client config %+v", c->config_.Versions);
  auto any = c->pconnMgr_->PconnAny();
  auto conn = std::make_shared<ConnImpl>(any, remotes);
  LOG_INFO("Starting new connection to %s (%s -> %s), CID %x, version %s", c->hostname_,
           any->LocalAddr().String(), remotes[0].String(), c->connectionID_,
           protocol::VersionString(c->version_));
  if (base::Error e = c->EstablishSecureConnection(conn)) {
    c->Close(e);
    return e;
  }
  return c;
}

// Reads version_ and connectionID_ as they stand, so a version switch has to update both before
// calling this. The list is empty for the first session and holds the gateway's versions for the
// second. The session borrows the connection manager, which stays owned by the client.
base::Result<std::shared_ptr<Session>> Client::CreateNewSession(
    std::vector<protocol::VersionNumber> negotiated, std::shared_ptr<Connection> conn) {
  SessionParams p;
  p.perspective = protocol::PerspectiveClient;
  p.connectionID = connectionID_;
  p.version = version_;
  p.conn = std::move(conn);
  p.config = config_;
  p.clock = clock_;
  p.hostname = hostname_;
  p.tlsConfig = tlsConf_;
  p.negotiatedVersions = std::move(negotiated);
  p.pconnMgr = pconnMgr_.get();
  return clientSessionFactory()(std::move(p));
}

base::Error Client::EstablishSecureConnection(std::shared_ptr<Connection> conn) {
  auto s = CreateNewSession({}, std::move(conn));
  if (!s.ok()) return s.error();
  {
    std::lock_guard l(mutex_);
    session_ = *s;
  }
  // The session is stored first because RunSessions begins by reading it.
  runner_ = base::Spawn("client-run", [this] { RunSessions(); });

  {
    base::Select sel(*clock_);
    const int kVN = sel.Add(versionNegotiationChan_);
    const int kEnd = sel.Add(ended_);
    // If the run task has ended but the version was already settled, the wait below goes on, so a
    // handshake event that is already queued can still be considered.
    if (sel.Wait() == kEnd && !versionNegotiationChan_.IsClosed()) return finalError_;
    (void)kVN;
  }
  // Fetched only after the version is settled: a switch replaces session_, and the first session's
  // handshake events would then belong to a closed session.
  std::shared_ptr<Session> sess = CurrentSession();
  base::Select sel(*clock_);
  const int kEvent = sel.Add(sess->HandshakeEvents());
  const int kEnd = sel.Add(ended_);
  for (;;) {
    const int i = sel.Wait();
    if (i == kEnd) return finalError_;
    if (i != kEvent) continue;
    auto ev = sess->HandshakeEvents().TryRecv();
    if (!ev) {
      // A closed channel with nothing left in it carries no result, so the session itself is asked
      // how the handshake ended.
      if (sess->HandshakeEvents().IsClosed()) return sess->WaitUntilHandshakeComplete();
      continue;
    }
    if (ev->err) return ev->err;
    // The first event has to announce the secure level, and dialling returns at that point without
    // waiting for further events.
    if (ev->encLevel != protocol::EncryptionSecure) {
      return base::Error::New(base::Sprintf("Client BUG: Expected encryption level to be secure, was %s",
                                            protocol::EncryptionLevelString(ev->encLevel)));
    }
    return {};
  }
}

// Body of the run task. A session that ends with VersionChangeError has been told to make way, so
// the loop goes on with the session that replaced it; any other error ends the client.
void Client::RunSessions() {
  std::shared_ptr<Session> s = CurrentSession();
  base::Error err = s->Run();
  while (err.Same(VersionChangeError())) {
    std::shared_ptr<Session> next;
    {
      std::lock_guard l(mutex_);
      next = session_;
      // The same session still in place means its replacement could not be created, so the stored
      // creation error is reported instead of the internal version-change marker.
      if (next == s) err = versionError_ ? versionError_ : err;
    }
    if (next == s) break;
    s = next;
    err = s->Run();
  }
  const protocol::ConnectionID cid = ConnectionID();
  // Written before ended_ is closed, because whoever wakes on ended_ reads finalError_ without a
  // lock.
  finalError_ = err;
  LOG_INFO("CID %x closed because %s.", cid, err.Text());
  ended_.Close();
  LOG_INFO("CID %x closed.", cid);
  pconnMgr_->CloseConns().TrySend(true);
}

void Client::HandleRawPackets(std::span<ReceivedRawPacket> raws) {
  // The readers of all sockets take turns, so each datagram sees the version and session the
  // one before it left.
  std::shared_ptr<Session> runHere;
  {
    std::lock_guard l(mutex_);
    // Nothing was sent before the first session exists, so nothing here can be an answer.
    if (!session_) return;
    for (ReceivedRawPacket& raw : raws) HandleRawPacket(raw);
    // The batch is handed over in one call, to whichever session is current after the loop.
    // Packets queued before a version switch have already gone to the old session through
    // FlushPending.
    if (!pending_.empty() && session_->HandOverPackets(pending_, true)) runHere = session_;
    pending_.clear();
  }
  // Outside the lock: the loop's work may call back into the client.
  if (runHere) runHere->RunReceivedOrWake();
}

// The caller holds mutex_ and has checked that session_ is set.
void Client::FlushPending() {
  if (pending_.empty()) return;
  session_->HandlePackets(pending_);
  pending_.clear();
}

void Client::HandleRawPacket(ReceivedRawPacket& raw) {
  base::ByteReader r(raw.data.Data());
  // The perspective is that of the sender: what a client receives was written by a server.
  auto parsed = wire::ParsePublicHeader(r, protocol::PerspectiveServer, version_);
  if (!parsed.ok()) {
    // The limiter decides only whether a line is logged; the unparsable packet is dropped either
    // way.
    if (uint64_t held = 0; junkLog_.Allow(clock_->Now(), held)) {
      LOG_ERROR("error parsing packet from %s: %s%s", raw.remoteAddr.String(), parsed.error(),
                HeldBackText(held));
    }
    return;
  }
  wire::PublicHeader hdr = std::move(*parsed);
  // A truncated header has no connection ID to compare, so it passes only if this client asked for
  // truncation. After a version switch this also drops late packets that carry the previous ID.
  if (hdr.TruncateConnectionID ? !config_.RequestConnectionIDTruncation
                               : hdr.ConnectionID != connectionID_) {
    return;
  }
  const size_t headerLen = r.Pos();

  // What came before a reset or a version answer reaches the session it was meant for first.
  if (hdr.ResetFlag || hdr.VersionFlag) FlushPending();
  if (hdr.ResetFlag) {
    const base::net::UDPAddr sessAddr = session_->RemoteAddr();
    // The ID is compared again because a header with a truncated ID got through the earlier filter
    // without a comparison.
    if (sessAddr.String() != raw.remoteAddr.String() || hdr.ConnectionID != connectionID_) {
      LOG_INFO(
          "CID %x (addr %v:%v) Received a spoofed Public Reset(cid %x addr %v:%v). Ignoring.",
          connectionID_, "udp", sessAddr.String(), hdr.ConnectionID, "udp",
          raw.remoteAddr.String());
      return;
    }
    auto pr = wire::ParsePublicReset(r);
    if (!pr.ok()) {
      LOG_INFO("CID %x Received a Public Reset. An error occurred parsing the packet: %v.",
               connectionID_, pr.error());
      return;
    }
    LOG_INFO("CID %x Received Public Reset, rejected packet number: %#x.", connectionID_,
             pr->RejectedPacketNumber);
    session_->CloseRemote(qerr::Error(
        qerr::PublicReset, base::Sprintf("CID %x Received a Public Reset for packet number %#x",
                                         connectionID_, pr->RejectedPacketNumber)));
    return;
  }
  if (hdr.VersionFlag) {
    // Anyone who sees the connection ID can answer first; only the gateway's answer counts.
    const bool dialled = std::any_of(dialled_.begin(), dialled_.end(),
                                     [&](const auto& a) { return a.Equal(raw.remoteAddr); });
    if (!dialled) {
      LOG_DEBUG("CID %x Ignoring a version negotiation packet from %s, not a gateway address",
                connectionID_, raw.remoteAddr.String());
      return;
    }
  }
  // Version answers stop counting after the first one that led to a change, or once an ordinary
  // packet has shown that the gateway accepts the current version.
  if (hdr.VersionFlag && (receivedVersionNegotiationPacket_ || versionNegotiated_)) return;
  // The flag makes sure the channel is closed a single time; closing it releases the dialling
  // thread.
  if (!hdr.VersionFlag && !versionNegotiated_) {
    versionNegotiated_ = true;
    versionNegotiationChan_.Close();
  }
  if (hdr.VersionFlag) {
    if (base::Error e = HandlePacketWithVersionFlag(hdr)) session_->CloseLocal(e);
    return;
  }
  ReceivedPacket p;
  p.remoteAddr = raw.remoteAddr;
  p.publicHeader = std::move(hdr);
  // The buffer keeps the whole datagram, so the session needs this offset to find where the
  // payload starts.
  p.headerLength = headerLen;
  p.buffer = std::move(raw.data);
  p.rcvTime = raw.rcvTime;
  p.rcvPconn = raw.rcvPconn;
  pending_.push_back(std::move(p));
}

// Called with mutex_ held. An empty result means either that nothing had to change or that the
// switch was started; a returned error makes the caller close the current session with it.
base::Error Client::HandlePacketWithVersionFlag(const wire::PublicHeader& hdr) {
  VersionChoice c = ChooseVersionAfterNegotiation(config_.Versions, version_, hdr.SupportedVersions);
  // Leaving here keeps receivedVersionNegotiationPacket_ false, so a later version answer is still
  // considered.
  if (!c.change) return {};
  receivedVersionNegotiationPacket_ = true;
  if (c.err) return c.err;
  auto id = protocol::GenerateConnectionID();
  if (!id.ok()) return id.error();
  version_ = c.version;
  connectionID_ = *id;
  LOG_INFO("Switching to QUIC version %s. New connection ID: %x", protocol::VersionString(version_),
           connectionID_);
  std::shared_ptr<Session> old = session_;
  auto conn = std::make_shared<ConnImpl>(pconnMgr_->PconnAny(), dialled_);
  auto next = CreateNewSession(hdr.SupportedVersions, conn);
  if (next.ok()) {
    session_ = *next;
  } else {
    // session_ keeps pointing to the old session, which is how RunSessions recognises that the
    // switch failed.
    versionError_ = next.error();
  }
  // The run task moves on to the new session once the old loop has ended.
  old->Close(VersionChangeError());
  return {};
}

// The returned copy keeps the session alive even if a version switch replaces session_ right
// afterwards.
std::shared_ptr<Session> Client::CurrentSession() const {
  std::lock_guard l(mutex_);
  return session_;
}

protocol::ConnectionID Client::ConnectionID() const {
  std::lock_guard l(mutex_);
  return connectionID_;
}

// Takes no lock; the value is settled once the run task has closed ended_.
base::Error Client::FinalError() const { return finalError_; }

void Client::Close(base::Error err) {
  // After a failed dial there may be no session or no run task, and the destructor calls this
  // again after an explicit Close, so both are tested.
  if (auto s = CurrentSession(); s && runner_.Joinable()) s->Close(std::move(err));
  // Joined before the shutdown below because the run task still signals the connection manager as
  // its last step.
  runner_.Join();
  // The socket readers run the packet handler: none may outlive the client's fields.
  if (pconnMgr_) pconnMgr_->Shutdown();
}

Client::~Client() { Close({}); }

}  // namespace quic
