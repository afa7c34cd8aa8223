// What other tasks call on a session: streams, addresses, path counts and the facts the
// streams, framer and packer read.
#include <utility>

#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/path.h"
#include "quic/qerr/errors.h"
#include "quic/session.h"

namespace quic {

// The three stream calls share one shape: an error from the streams map goes back unchanged, and a
// success is converted to a pointer to the Stream interface.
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

uint32_t Session::OwnStreamsOpen() const { return streamsMap_->NumOutgoingStreams(); }

uint32_t Session::PeerStreamsHeld() const { return streamsMap_->NumIncomingStreams(); }

uint64_t Session::PeerStreamsRefused() const { return streamsMap_->NumRefusedPeerStreams(); }

base::Error Session::CloseReason() const {
  // HandleClose stores the reason under this mutex before it cancels the context, so a task that
  // has seen the session end reads the final reason; until then the member's initial value comes
  // back.
  std::lock_guard l(closeReasonMu_);
  return closeReason_;
}

std::shared_ptr<Path> Session::PathByID(protocol::PathID id) const { return pathSet_.ByID(id); }

int Session::GetEnablePathNum() const { return pathSet_.EnabledCount(); }

base::net::UDPAddr Session::LocalAddr() const {
  // Path 0 speaks for the whole session. The shared pointer keeps it alive during the call, and
  // without a path 0 the result is an empty address.
  auto p = PathByID(0);
  return p ? p->LocalAddr() : base::net::UDPAddr{};
}

base::net::UDPAddr Session::RemoteAddr() const {
  auto p = PathByID(0);
  return p ? p->Conn().RemoteAddr() : base::net::UDPAddr{};
}

size_t Session::PathCount() const { return pathSet_.Count(); }

// The answer holds only for this moment; code that goes on to use the path should keep the pointer
// from PathByID instead.
bool Session::HasPath(protocol::PathID path) const { return PathByID(path) != nullptr; }

std::vector<PathRTTFact> Session::PathRTTFacts() const {
  // The guard lives until the return, so the path tables cannot change while the list is filled.
  auto r = pathSet_.Read();
  std::vector<PathRTTFact> out;
  for (const auto& [id, p] : r->paths) out.push_back({id, Value(p->State()), p->RTTStats()->SmoothedRTT()});
  return out;
}

bool Session::RedundantRunMode() const {
  return connectionParameters_->GetSchedulerRunMode() == handshake::Redundant;
}

bool Session::EnableDatagramRetransmit() const {
  return connectionParameters_->EnableDatagramRetransmit();
}

}  // namespace quic
