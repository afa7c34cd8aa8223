// The session's side of redundant stream writes: which paths carry them, whether a path that
// still owes data can send, and paths joining and leaving every open stream.
//
// Lock order: streams map, then a stream, then the paths read lock. These run on the event
// loop with the paths lock released.
#include "quic/path.h"
#include "quic/session.h"

namespace quic {

std::vector<RedundantPathEntry> Session::RedundantWritePaths() const {
  std::vector<RedundantPathEntry> out;
  auto l = pathSet_.Read();
  for (protocol::PathID id : l->enabled) {
    auto it = l->paths.find(id);
    if (it == l->paths.end()) continue;
    out.push_back({id, id == 0 || it->second->RedundantPath()});
  }
  return out;
}

bool Session::CheckStreamRedPath(protocol::PathID id) const {
  auto l = pathSet_.Read();
  auto it = l->paths.find(id);
  return it != l->paths.end() && it->second->RedSendingAllowed();
}

void Session::AddStreamsRedPath(const Path& path) {
  if (!path.RedundantPath()) return;
  const protocol::PathID id = path.PathID();
  (void)streamsMap_->Iterate([id](StreamImpl& s) -> base::Result<bool> {
    s.AddRedWritePath(id);
    return true;
  });
}

void Session::DelStreamRedPath(protocol::PathID id) {
  auto p = PathByID(id);
  if (!p || !p->RedundantPath()) return;
  (void)streamsMap_->Iterate([id](StreamImpl& s) -> base::Result<bool> {
    s.DelRedWritePath(id);
    return true;
  });
}

}  // namespace quic
