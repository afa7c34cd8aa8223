/*
 * Keeps a session's path table in step with the tasks of its paths. StartPath0 and Start count a
 * path and launch its task; when that ends, OfferCleanUp queues the ID for the loop, which
 * collects it with TakeCleanUps and drops the path with Remove. The start count and the clean-up
 * list have their own mutexes, apart from the table lock.
 */
#include "quic/path_set.h"

#include <utility>

#include "quic/path.h"

namespace quic {

std::shared_ptr<Path> PathSet::New(protocol::PathID id, std::shared_ptr<Connection> conn,
                                   PathOptions options) {
  return std::make_shared<Path>(sess_, id, std::move(conn), std::move(options));
}

std::vector<std::shared_ptr<Path>> PathSet::All() const {
  auto r = Read();
  std::vector<std::shared_ptr<Path>> out;
  out.reserve(r->paths.size());
  for (const auto& [id, p] : r->paths) out.push_back(p);
  return out;
}

std::vector<protocol::PathID> PathSet::IDs() const {
  auto r = Read();
  std::vector<protocol::PathID> out;
  out.reserve(r->paths.size());
  for (const auto& [id, p] : r->paths) out.push_back(id);
  return out;
}

std::shared_ptr<Path> PathSet::StartPath0(std::shared_ptr<Connection> conn) {
  auto path0 = New(0, std::move(conn), {});
  {
    auto w = Write();
    w->paths[0] = path0;
    w->enabled.insert(0);
  }
  {
    std::lock_guard l(startedMu_);
    tasksStarted_.Add(1);
  }
  path0->Setup();
  return path0;
}

std::optional<PathSet::WriteView> PathSet::WriteForCreation() {
  std::optional<WriteView> w(std::in_place, tables_, mu_);
  // Checked with the lock already held, so a path made under this view is in the table before
  // TakeAll can empty it.
  if (sess_.Closed()) return std::nullopt;
  return w;
}

void PathSet::Start(WriteView& w, const std::shared_ptr<Path>& path) {
  {
    std::lock_guard l(startedMu_);
    // Counted before Setup, since the new task's TaskStarted must find its count in place.
    tasksStarted_.Add(1);
  }
  path->Setup();
  w->paths[path->PathID()] = path;
}

void PathSet::WaitTasksStarted() {
  std::lock_guard l(startedMu_);
  tasksStarted_.Wait();
}

void PathSet::OfferCleanUp(protocol::PathID id) {
  {
    std::lock_guard l(cleanUpMu_);
    cleanUps_.push_back(id);
  }
  cleanUpWake_.TrySend(id);  // a wake; when full, a wake is pending anyway
}

std::vector<protocol::PathID> PathSet::TakeCleanUps() {
  // Wakes are drained before the list is taken; in the other order, a request arriving in between
  // could lose its wake.
  while (cleanUpWake_.TryRecv()) {
  }
  std::lock_guard l(cleanUpMu_);
  return std::exchange(cleanUps_, {});
}

bool PathSet::Remove(const Path& p) {
  const protocol::PathID id = p.PathID();
  auto w = Write();
  if (id != 0) w->groups.Del(p.LocalAddr().ip.String(), id);
  w->paths.erase(id);
  // Only an enabled path was ever in the sorted list, whatever its state now.
  const bool wasEnabled = w->enabled.erase(id) != 0;
  // RemoveSorted comes before wasEnabled so that short-circuiting cannot skip the removal.
  return id != 0 && !RemoveSorted(w->sorted, id) && wasEnabled;
}

std::vector<std::shared_ptr<Path>> PathSet::TakeAll() {
  auto w = Write();
  std::vector<std::shared_ptr<Path>> out;
  // These copies keep the paths alive past clear(), so none is destroyed under the lock.
  for (auto& [id, p] : w->paths) out.push_back(p);
  w->paths.clear();
  return out;
}

}  // namespace quic
