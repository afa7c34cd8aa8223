/*
 * Keeps small records about paths and answers questions from them without touching a path object.
 * Adding, selecting and deleting work on one map of groups keyed by address text, where a
 * selection lasts until its path is deleted or another is selected. The sorted list belongs to the
 * caller, and only the reuse marks carry a lock of their own. The demotion and requeue rules hold
 * no state.
 */
#include "quic/path_control.h"

#include <algorithm>

#include "base/format.h"

namespace quic {

void PathGroups::Add(const std::string& localIP, protocol::PathID id) {
  groups_[localIP].paths.insert(id);
}

void PathGroups::Del(const std::string& localIP, protocol::PathID id) {
  auto it = groups_.find(localIP);
  if (it == groups_.end()) return;
  PathGroup& g = it->second;
  g.paths.erase(id);
  if (g.selectedPath == id) {
    g.selected = false;
    g.selectedPath = 0;
  }
  // Comes last because g refers into the map and would dangle once its entry is erased.
  if (g.paths.empty()) groups_.erase(it);
}

// Creates the group when the address is new but does not add the ID to its members; that takes a
// call to Add.
void PathGroups::Select(const std::string& localIP, protocol::PathID id) {
  PathGroup& g = groups_[localIP];
  g.selected = true;
  g.selectedPath = id;
}

bool PathGroups::HasSelected(const std::string& localIP) const {
  const PathGroup* g = Find(localIP);
  return g != nullptr && g->selected;
}

const PathGroup* PathGroups::Find(const std::string& localIP) const {
  auto it = groups_.find(localIP);
  return it == groups_.end() ? nullptr : &it->second;
}

namespace {

std::string GroupText(const PathGroup& g) {
  std::string ids = "[";
  for (protocol::PathID id : g.paths) {
    // Anything longer than the opening bracket already holds an ID, so 1 and 3 give "[1 3]".
    if (ids.size() > 1) ids += ' ';
    ids += std::to_string(id);
  }
  ids += ']';
  return base::Sprintf("{isSelected:%v SelectedPath:%d PathIDs:%s}", g.selected,
                       static_cast<int>(g.selectedPath), ids);
}

}  // namespace

std::string PathGroups::Dump(const std::string& localIP) const {
  const PathGroup* g = Find(localIP);
  return g ? GroupText(*g) : std::string();
}

std::string PathGroups::DumpAll() const {
  std::string out;
  for (const auto& [ip, g] : groups_) {
    if (!out.empty()) out += ' ';
    out += base::Sprintf("{LocalAddr:%s PathGroup:%s}", ip, GroupText(g));
  }
  return out;
}

// Stops at the first strictly greater priority, so an equal one lands behind those already there.
// With none greater, the entry is appended.
void InsertByPriority(std::vector<SortedPath>& sorted, SortedPath p) {
  auto at = std::find_if(sorted.begin(), sorted.end(),
                         [&](const SortedPath& s) { return s.priority > p.priority; });
  sorted.insert(at, p);
}

bool RemoveSorted(std::vector<SortedPath>& sorted, protocol::PathID id) {
  auto at = std::find_if(sorted.begin(), sorted.end(),
                         [&](const SortedPath& s) { return s.id == id; });
  if (at == sorted.end()) return false;
  sorted.erase(at);
  return true;
}

void PathReuseMarks::Mark(protocol::PathID id, base::Time now) {
  std::lock_guard l(mu_);
  // Marking an ID again restarts its hold from the new time.
  until_[id] = now + kHold;
}

// Expired marks are erased here, on lookup, so the call is not const. At exactly 10 s the ID is
// free again.
bool PathReuseMarks::Marked(protocol::PathID id, base::Time now) {
  std::lock_guard l(mu_);
  auto it = until_.find(id);
  if (it == until_.end()) return false;
  if (now.Before(it->second)) return true;
  until_.erase(it);
  return false;
}

// The count includes path 0 and self: with 0, 1 and 3 enabled, path 1 may be demoted only while 3
// is usable.
bool CanDemote(const std::vector<EnabledPathFact>& enabled, protocol::PathID self) {
  if (enabled.size() < 3) return false;
  return std::any_of(enabled.begin(), enabled.end(), [&](const EnabledPathFact& p) {
    return p.id != self && p.id != 0 && IsUsable(p.state);
  });
}

RequeueRoute RouteRequeuedFrame(wire::FrameKind kind) {
  switch (kind) {
    case wire::FrameKind::kStream:
      return RequeueRoute::kStreamRetransmission;
    case wire::FrameKind::kDatagramFlow:
      return RequeueRoute::kDatagramRetransmission;
    case wire::FrameKind::kBlocked:
      return RequeueRoute::kBlockedQueue;
    case wire::FrameKind::kClosePath:
    case wire::FrameKind::kRstStream:
    case wire::FrameKind::kGoaway:
    case wire::FrameKind::kConnectionClose:
    case wire::FrameKind::kAddAddress:
    case wire::FrameKind::kPathInfo:
      return RequeueRoute::kControlFrames;
    case wire::FrameKind::kPaths:
      return RequeueRoute::kNewPathsFrame;
    case wire::FrameKind::kWindowUpdate:
      return RequeueRoute::kWindowUpdateIfCurrent;
    default:
      return RequeueRoute::kDrop;
  }
}

}  // namespace quic
