// Test doubles of the transport seam: sessions without QUIC whose streams and datagram flows are
// socket pairs (the test holds the far ends, or a connector of its own makes each connection),
// and a dialer that records what it was given and can fail or hold its dials.
//
// Every method may be called from any task.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/tcp_conn.h"
#include "mpcore/transport/connection.h"
#include "mpcore/transport/session.h"
#include "quic/config.h"

namespace corvane::transport::testing {

// Makes the inner connection of each stream or flow a fake session opens, in place of a socket
// pair (e.g. a TCP connection to a test server). An error fails the opening.
using FakeConnMaker = std::function<base::Result<std::unique_ptr<base::net::Conn>>(ConnType)>;

// The far end of one opened stream or flow.
struct FakePeerEnd {
  ConnType type = kStreamConn;
  uint32_t id = 0;
  std::unique_ptr<base::net::Conn> conn;
};

// A connection over any base::net::Conn, carrying the IDs and addresses the pool gives it.
class FakeConnection final : public Connection {
 public:
  FakeConnection(std::unique_ptr<base::net::Conn> inner, uint64_t cid, uint32_t id,
                 base::net::UDPAddr local, base::net::UDPAddr remote)
      : inner_(std::move(inner)),
        cid_(cid),
        id_(id),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  uint64_t AssociatedCID() const override { return cid_; }
  uint32_t ConnID() const override { return id_; }
  std::unordered_map<uint32_t, quic::Stat> GetPathStats() const override { return {}; }
  base::Result<size_t> Read(uint8_t* p, size_t n) override { return inner_->Read(p, n); }
  base::Error Write(base::ByteSpan b) override { return inner_->Write(b); }
  base::Error Close() override { return inner_->Close(); }
  base::net::UDPAddr LocalAddr() const override { return local_; }
  base::net::UDPAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(base::Time t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { inner_->SetWriteDeadline(t); }
  bool CanHalfClose() const override { return inner_->CanHalfClose(); }
  base::Error CloseRead() override { return inner_->CloseRead(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::unique_ptr<base::net::Conn> inner_;
  const uint64_t cid_;
  const uint32_t id_;
  const base::net::UDPAddr local_;
  const base::net::UDPAddr remote_;
};

// Two connected ends: a stream socket pair, or a sequenced-packet pair (one message per read)
// for a datagram flow. Both ends are empty when the pair cannot be made.
inline std::pair<std::unique_ptr<base::net::Conn>, std::unique_ptr<base::net::Conn>> FakeSocketPair(
    ConnType type, base::Clock& clock) {
  int fds[2];
  int kind = type == kDatagramConn ? SOCK_SEQPACKET : SOCK_STREAM;
  if (::socketpair(AF_UNIX, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<base::net::TCPConn>(fds[0], clock),
          std::make_unique<base::net::TCPConn>(fds[1], clock)};
}

class FakeSession final : public Session {
 public:
  explicit FakeSession(uint64_t cid, base::Clock& clock = base::SystemClock())
      : cid_(cid), clock_(clock), ctx_(base::Context::WithCancel(nullptr)) {}

  // ---- Session ----
  base::ContextPtr Context() const override { return ctx_; }
  base::Result<std::unique_ptr<Connection>> OpenStreamTo(
      const base::net::UDPAddr& remote) override {
    return Open(kStreamConn, remote);
  }
  base::Result<std::unique_ptr<Connection>> OpenDatagramFlowTo(
      const base::net::UDPAddr& remote) override {
    return Open(kDatagramConn, remote);
  }
  uint64_t GetConnectionID() const override { return cid_; }
  base::net::UDPAddr LocalAddr() const override {
    std::lock_guard<std::mutex> l(mu_);
    return local_;
  }
  base::Error Close(base::Error reason) override {
    base::Error result;
    {
      std::lock_guard<std::mutex> l(mu_);
      ++closeCalls_;
      if (closeCalls_ == 1) closeReason_ = reason;
      result = closeResult_;
    }
    ctx_->Cancel(reason ? reason : base::Error::New("session closed"));
    cv_.notify_all();
    return result;
  }
  std::string ExportPathInfos() override {
    std::lock_guard<std::mutex> l(mu_);
    return pathDump_;
  }
  std::string ExportStreamInfos() override {
    std::lock_guard<std::mutex> l(mu_);
    return streamDump_;
  }
  int GetEnablePathNum() const override {
    std::lock_guard<std::mutex> l(mu_);
    return pathNum_;
  }

  // ---- What the test does to it ----
  // The peer (or the idle time-out) ends the session with `reason`: its context is done and
  // later openings fail with `reason`.
  void EndByPeer(base::Error reason) {
    ctx_->Cancel(std::move(reason));
    cv_.notify_all();
  }
  // While the session lives, openings fail with `err` (none: they succeed again).
  void RefuseOpens(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = std::move(err);
  }
  // What Close returns.
  void SetCloseResult(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    closeResult_ = std::move(err);
  }
  void SetConnMaker(FakeConnMaker maker) {
    std::lock_guard<std::mutex> l(mu_);
    maker_ = std::move(maker);
  }
  // Far ends are kept for TakePeer (true, the default) or dropped at once.
  void KeepPeers(bool keep) {
    std::lock_guard<std::mutex> l(mu_);
    keepPeers_ = keep;
    if (!keep) peers_.clear();
  }
  void SetLocalAddr(base::net::UDPAddr a) {
    std::lock_guard<std::mutex> l(mu_);
    local_ = std::move(a);
  }
  void SetDumps(std::string paths, std::string streams) {
    std::lock_guard<std::mutex> l(mu_);
    pathDump_ = std::move(paths);
    streamDump_ = std::move(streams);
  }
  void SetEnablePathNum(int n) {
    std::lock_guard<std::mutex> l(mu_);
    pathNum_ = n;
  }

  // The far end of the oldest opening not taken yet, waiting up to `wait` of real time for one;
  // an empty end when none came (or a FakeConnMaker made the connections).
  FakePeerEnd TakePeer(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, wait, [&] { return !peers_.empty(); });
    if (peers_.empty()) return {};
    FakePeerEnd e = std::move(peers_.front());
    peers_.pop_front();
    return e;
  }

  // ---- What the test reads ----
  int StreamsOpened() const {
    std::lock_guard<std::mutex> l(mu_);
    return streams_;
  }
  int FlowsOpened() const {
    std::lock_guard<std::mutex> l(mu_);
    return flows_;
  }
  // Every opening asked for, successful or not.
  int OpenAttempts() const {
    std::lock_guard<std::mutex> l(mu_);
    return attempts_;
  }
  int CloseCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return closeCalls_;
  }
  // The reason given to the first Close (none before).
  base::Error CloseReason() const {
    std::lock_guard<std::mutex> l(mu_);
    return closeReason_;
  }
  // What the dialer was given for this session (empty for a session made by hand).
  std::vector<std::string> DialedAddrs() const {
    std::lock_guard<std::mutex> l(mu_);
    return addrs_;
  }
  quic::Config DialedConfig() const {
    std::lock_guard<std::mutex> l(mu_);
    return config_;
  }
  std::shared_ptr<const quic::crypto::TLSConfig> DialedTLS() const {
    std::lock_guard<std::mutex> l(mu_);
    return tls_;
  }
  void SetDialed(std::vector<std::string> addrs, std::shared_ptr<const quic::crypto::TLSConfig> tls,
                 quic::Config config) {
    std::lock_guard<std::mutex> l(mu_);
    addrs_ = std::move(addrs);
    tls_ = std::move(tls);
    config_ = std::move(config);
  }

 private:
  base::Result<std::unique_ptr<Connection>> Open(ConnType type, const base::net::UDPAddr& remote) {
    FakeConnMaker maker;
    uint32_t id = 0;
    base::net::UDPAddr local;
    {
      std::lock_guard<std::mutex> l(mu_);
      ++attempts_;
      if (ctx_->IsDone()) return ctx_->Err();
      if (refuse_) return refuse_;
      maker = maker_;
      id = type == kStreamConn ? nextStreamID_ += 2 : ++nextFlowID_;
      local = local_;
    }
    std::unique_ptr<base::net::Conn> inner;
    std::unique_ptr<base::net::Conn> peer;
    if (maker) {
      auto made = maker(type);
      if (!made.ok()) return made.error();
      inner = std::move(made).value();
    } else {
      std::tie(inner, peer) = FakeSocketPair(type, clock_);
      if (!inner) return base::Error::New("fake session: socketpair failed");
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      ++(type == kStreamConn ? streams_ : flows_);
      if (peer && keepPeers_) peers_.push_back(FakePeerEnd{type, id, std::move(peer)});
    }
    cv_.notify_all();
    return std::unique_ptr<Connection>(
        std::make_unique<FakeConnection>(std::move(inner), cid_, id, local, remote));
  }

  const uint64_t cid_;
  base::Clock& clock_;
  const base::ContextPtr ctx_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  base::Error refuse_;
  base::Error closeResult_;
  base::Error closeReason_;
  FakeConnMaker maker_;
  bool keepPeers_ = true;
  std::deque<FakePeerEnd> peers_;
  base::net::UDPAddr local_;
  std::string pathDump_;
  std::string streamDump_;
  int pathNum_ = 1;
  uint32_t nextStreamID_ = 1;  // client streams: 3, 5, 7, ...
  uint32_t nextFlowID_ = 0;
  int streams_ = 0;
  int flows_ = 0;
  int attempts_ = 0;
  int closeCalls_ = 0;
  std::vector<std::string> addrs_;
  std::shared_ptr<const quic::crypto::TLSConfig> tls_;
  quic::Config config_;
};

// Makes FakeSessions with connection IDs firstCID, firstCID + 1, ... in dial order.
class FakeSessionDialer final : public SessionDialer {
 public:
  explicit FakeSessionDialer(uint64_t firstCID = 0x1001, base::Clock& clock = base::SystemClock())
      : nextCID_(firstCID), clock_(clock) {}

  base::Result<std::shared_ptr<Session>> Dial(const std::vector<std::string>& addrs,
                                              std::shared_ptr<const quic::crypto::TLSConfig> tls,
                                              const quic::Config& config) override {
    std::unique_lock<std::mutex> l(mu_);
    ++dials_;
    if (hold_) {
      ++blocked_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
      --blocked_;
    }
    if (failures_ != 0) {
      if (failures_ > 0) --failures_;
      return failError_;
    }
    auto s = std::make_shared<FakeSession>(nextCID_++, clock_);
    s->SetDialed(addrs, std::move(tls), config);
    s->KeepPeers(keepPeers_);
    if (maker_) s->SetConnMaker(maker_);
    sessions_.push_back(s);
    return std::shared_ptr<Session>(s);
  }

  // The next `times` dials fail with `err` (negative: every dial until Fail(none, 0)).
  void Fail(base::Error err, int times = 1) {
    std::lock_guard<std::mutex> l(mu_);
    failError_ = std::move(err);
    failures_ = times;
  }
  // Dials from now on block (as in a handshake) until Release().
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Waits up to `wait` of real time until `n` dials are blocked by Hold(); true when they are.
  bool WaitBlocked(int n = 1, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, wait, [&] { return blocked_ >= n; });
  }
  // Applied to every session made afterwards.
  void SetConnMaker(FakeConnMaker maker) {
    std::lock_guard<std::mutex> l(mu_);
    maker_ = std::move(maker);
  }
  void KeepPeers(bool keep) {
    std::lock_guard<std::mutex> l(mu_);
    keepPeers_ = keep;
  }

  // Every dial asked for, failed ones included.
  int Dials() const {
    std::lock_guard<std::mutex> l(mu_);
    return dials_;
  }
  // The sessions made, in dial order.
  std::vector<std::shared_ptr<FakeSession>> Sessions() const {
    std::lock_guard<std::mutex> l(mu_);
    return sessions_;
  }
  std::shared_ptr<FakeSession> Last() const {
    std::lock_guard<std::mutex> l(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  uint64_t nextCID_;
  base::Clock& clock_;
  int dials_ = 0;
  int failures_ = 0;
  base::Error failError_;
  bool hold_ = false;
  int blocked_ = 0;
  bool keepPeers_ = true;
  FakeConnMaker maker_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

}  // namespace corvane::transport::testing
