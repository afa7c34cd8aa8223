// What other tasks call on a session: streams, addresses, path counts and the facts the
// streams, framer and packer read.
#include <utility>

#include "quic/qerr/errors.h"
#include "quic/session.h"

namespace quic {

base::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  auto r = streamsMap_->OpenStream();
  if (!r.ok()) return r.error();
  return std::shared_ptr<Stream>(*r);
}

base::Result<std::shared_ptr<Stream>> Session::OpenStreamSync() {
  auto r = streamsMap_->OpenStreamSync();
  if (!r.ok()) return r.error();
  return std::shared_ptr<Stream>(*r);
}

base::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  auto r = streamsMap_->AcceptStream();
  if (!r.ok()) return r.error();
  return std::shared_ptr<Stream>(*r);
}

base::Error Session::CloseReason() const {
  std::lock_guard l(closeReasonMu_);
  return closeReason_;
}

std::shared_ptr<Path> Session::PathByID(protocol::PathID id) const {
  std::shared_lock l(pathsLock_);
  auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : it->second;
}

int Session::GetEnablePathNum() const {
  std::shared_lock l(pathsLock_);
  return static_cast<int>(enabledPaths_.size());
}

base::net::UDPAddr Session::LocalAddr() const {
  auto p = PathByID(0);
  return p ? p->LocalAddr() : base::net::UDPAddr{};
}

base::net::UDPAddr Session::RemoteAddr() const {
  auto p = PathByID(0);
  return p ? p->Conn().RemoteAddr() : base::net::UDPAddr{};
}

size_t Session::PathCount() const {
  std::shared_lock l(pathsLock_);
  return paths_.size();
}

bool Session::HasPath(protocol::PathID path) const { return PathByID(path) != nullptr; }

std::vector<PathRTTFact> Session::PathRTTFacts() const {
  std::shared_lock l(pathsLock_);
  std::vector<PathRTTFact> out;
  for (const auto& [id, p] : paths_) out.push_back({id, Value(p->State()), p->RTTStats()->SmoothedRTT()});
  return out;
}

bool Session::RedundantRunMode() const {
  return connectionParameters_->GetSchedulerRunMode() == handshake::Redundant;
}

bool Session::EnableDatagramRetransmit() const {
  return connectionParameters_->EnableDatagramRetransmit();
}

void Session::OfferCleanPath(protocol::PathID id) {
  {
    std::lock_guard l(cleanPathMu_);
    cleanPathRequests_.push_back(id);
  }
  cleanPath_.TrySend(id);  // a wake; when full, a wake is pending anyway
}

std::vector<protocol::PathID> Session::TakeCleanPathRequests() {
  while (cleanPath_.TryRecv()) {
  }
  std::lock_guard l(cleanPathMu_);
  return std::exchange(cleanPathRequests_, {});
}

void Session::PathTaskStarted() { wgPath_.Done(); }

}  // namespace quic
