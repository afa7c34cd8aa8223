// The paths of one session: the path table with its lock, and every path's life from its
// creation to its clean-up.
//
// Threads: the event loop reads the tables and is the only one that enables paths and frees
// them; the path manager's task makes paths (the client's) and the loop the server's; any task
// reads counts and figures. The tables are reached only through a view that holds the lock, so
// no one can read them unlocked by mistake. A path's task tells the set when it starts and when
// it has ended; the loop takes the ended ones (TakeCleanUps) after CleanUpWake wakes it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/wait_group.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/path_info_frame.h"
#include "quic/path_control.h"

namespace quic {

class Connection;
class Path;
class PathSession;
struct PathOptions;

class PathSet {
 public:
  using PathMap = std::map<protocol::PathID, std::shared_ptr<Path>>;

  struct Tables {
    PathMap paths;
    // Changed on the loop only (and at set-up, before the loop starts).
    std::set<protocol::PathID> enabled;
    // The enabled paths other than path 0, by priority.
    std::vector<SortedPath> sorted;
    // The client's paths by local IP, and the one selected in each group.
    PathGroups groups;
    // Server: PATH_INFO frames about paths not made yet, taken when the path is made.
    std::map<protocol::PathID, wire::PathInfoFrame> pendingInfos;
    std::shared_ptr<Path> Find(protocol::PathID id) const {
      auto it = paths.find(id);
      return it == paths.end() ? nullptr : it->second;
    }
  };

  // The tables with the lock held for as long as the view lives.
  template <class T, class Lock>
  class View {
   public:
    View(T& t, std::shared_mutex& mu) : lock_(mu), t_(&t) {}
    T* operator->() const { return t_; }
    T& operator*() const { return *t_; }
    void Unlock() { lock_.unlock(); }

   private:
    Lock lock_;
    T* t_;
  };
  using ReadView = View<const Tables, std::shared_lock<std::shared_mutex>>;
  using WriteView = View<Tables, std::unique_lock<std::shared_mutex>>;

  // Path tasks ask `session` for what they need; it outlives the set.
  explicit PathSet(PathSession& session) : sess_(session) {}
  PathSet(const PathSet&) = delete;
  PathSet& operator=(const PathSet&) = delete;

  ReadView Read() const { return ReadView(tables_, mu_); }
  WriteView Write() { return WriteView(tables_, mu_); }

  // Any task.
  std::shared_ptr<Path> ByID(protocol::PathID id) const { return Read()->Find(id); }
  size_t Count() const { return Read()->paths.size(); }
  int EnabledCount() const { return static_cast<int>(Read()->enabled.size()); }
  std::vector<std::shared_ptr<Path>> All() const;
  std::vector<protocol::PathID> IDs() const;
  // Loop only: the loop is the only writer of the enabled set, so it reads it unlocked.
  size_t EnabledCountOnLoop() const { return tables_.enabled.size(); }

  // IDs of closed paths that the peer may not reopen for a while (a lock of its own).
  PathReuseMarks& NoReuse() { return noReuse_; }

  // ---- Life. ----
  // Path 0 on the dial's connection, enabled, its task started.
  std::shared_ptr<Path> StartPath0(std::shared_ptr<Connection> conn);
  // The write view for making a path, or none once the session closed: after the close
  // handling walked the tables no path may appear.
  std::optional<WriteView> WriteForCreation();
  // A path not yet in the table (nothing runs).
  std::shared_ptr<Path> New(protocol::PathID id, std::shared_ptr<Connection> conn,
                            PathOptions options);
  // Starts `path`'s task and puts it in the table, under the caller's write view.
  void Start(WriteView& w, const std::shared_ptr<Path>& path);
  // Path task, as it starts.
  void TaskStarted() { tasksStarted_.Done(); }
  // Waits until every path made so far has started its task.
  void WaitTasksStarted();
  // Path task, once it ended: the loop frees the path. A request is never lost, however many
  // paths end at once.
  void OfferCleanUp(protocol::PathID id);
  // Wakes the loop for OfferCleanUp; the loop selects on it.
  base::Chan<protocol::PathID>& CleanUpWake() { return cleanUpWake_; }
  // Loop: every clean-up requested so far, once.
  std::vector<protocol::PathID> TakeCleanUps();
  // Loop: `p` leaves every table. True when it was enabled but missing from the sorted list.
  bool Remove(const Path& p);
  // Session end: empties the table and returns what it held.
  std::vector<std::shared_ptr<Path>> TakeAll();

 private:
  PathSession& sess_;
  mutable std::shared_mutex mu_;
  Tables tables_;  // guarded by mu_, but see EnabledCountOnLoop
  PathReuseMarks noReuse_;
  // Every path made counts until its task started; the close handling waits for them.
  std::mutex startedMu_;
  base::WaitGroup tasksStarted_;
  // A clean-up request is kept in the list and cleanUpWake_ only wakes the loop: a full queue
  // must not lose a request (an unfreed path keeps its data in flight).
  base::Chan<protocol::PathID> cleanUpWake_{8};
  std::mutex cleanUpMu_;
  std::vector<protocol::PathID> cleanUps_;  // guarded by cleanUpMu_
};

}  // namespace quic
