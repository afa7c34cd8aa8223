// The session's bookkeeping of its paths beside the path table itself: the local-IP groups
// that allow one enabled path per local address, the enabled paths sorted by priority, the
// 10 s marks against reusing a closed path ID, the rule for who may be demoted, and where
// each frame of a failed path's in-flight packets goes.
//
// Plain data on purpose: the session keeps these under its paths lock and decides with them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frame_types.h"
#include "quic/path_state.h"

namespace quic {

struct PathGroup {
  bool selected = false;
  protocol::PathID selectedPath = 0;
  std::set<protocol::PathID> paths;
};

// Groups by local IP text (no port); path 0 is in none.
class PathGroups {
 public:
  void Add(const std::string& localIP, protocol::PathID id);
  // Removes a member; the group forgets its selection when it was this path, and goes away
  // once empty.
  void Del(const std::string& localIP, protocol::PathID id);
  void Select(const std::string& localIP, protocol::PathID id);
  bool HasSelected(const std::string& localIP) const;
  const PathGroup* Find(const std::string& localIP) const;
  // "{isSelected:%v SelectedPath:%d PathIDs:%v}"; empty when the group does not exist.
  std::string Dump(const std::string& localIP) const;
  // Every group as "{LocalAddr:%s PathGroup:{...}}", joined with single spaces.
  std::string DumpAll() const;

 private:
  std::map<std::string, PathGroup> groups_;
};

// The enabled paths other than path 0, by ascending priority, equal priorities in the order
// they were enabled.
struct SortedPath {
  protocol::PathID id = 0;
  uint8_t priority = 0;
  bool operator==(const SortedPath&) const = default;
};
void InsertByPriority(std::vector<SortedPath>& sorted, SortedPath p);
// False when the ID is not in the list.
bool RemoveSorted(std::vector<SortedPath>& sorted, protocol::PathID id);

// IDs closed in the last 10 s. Marks expire by time instead of by a waiting task each.
class PathReuseMarks {
 public:
  static constexpr base::Duration kHold = base::Duration::Seconds(10);
  void Mark(protocol::PathID id, base::Time now);
  bool Marked(protocol::PathID id, base::Time now);

 private:
  std::mutex mu_;
  std::map<protocol::PathID, base::Time> until_;
};

// What demotion rules need of the other paths.
struct EnabledPathFact {
  protocol::PathID id = 0;
  PathState state = PathState::kOk;
};
// At least 3 paths are enabled and another enabled path with ID not 0 is usable.
bool CanDemote(const std::vector<EnabledPathFact>& enabled, protocol::PathID self);

// Where a frame of a failed path's in-flight packet goes.
enum class RequeueRoute {
  kStreamRetransmission,
  kControlFrames,
  kDatagramRetransmission,
  kBlockedQueue,
  kNewPathsFrame,  // a fresh PATHS frame is scheduled instead
  // WINDOW_UPDATE: a control frame while the stream still has that receive window.
  kWindowUpdateIfCurrent,
  kDrop,
};
// Every frame takes the route normal retransmission gives it: a reset, a close or an address
// lost with its path would leave the peer's stream or session open, or a path unknown.
RequeueRoute RouteRequeuedFrame(wire::FrameKind kind);

}  // namespace quic
