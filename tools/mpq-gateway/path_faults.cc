/*
 * Turns command-line flags into a PathFaults script and plays it against one session. Parsing
 * takes one flag per call and fills the caller's PathFaults: list fields grow with each repeat,
 * single values keep the last one given. Playing mutes a path at once, gathers the other faults as
 * timed steps, sorts them, optionally waits for a path to come into use, and then runs the steps
 * one by one on the calling thread. The session's end is noticed during the waits and drops
 * whatever steps remain.
 */
#include "tools/mpq-gateway/path_faults.h"

#include <algorithm>
#include <functional>

#include "base/parse_duration.h"
#include "quic/internal/wire/close_path_frame.h"
#include "quic/internal/wire/paths_frame.h"
#include "quic/path.h"
#include "quic/path_state.h"

namespace mpq {

namespace {

// A time of the scripted faults: never negative.
bool ParseFaultDuration(const std::string& text, base::Duration& out, std::string& err) {
  auto d = base::ParseDuration(text);
  if (!d.ok()) {
    err = d.error().Text();
    return false;
  }
  if (d->Nanos() < 0) {
    err = "must not be negative, got \"" + text + "\"";
    return false;
  }
  out = *d;
  return true;
}

// "ID<sep>DUR" with a path ID of 0-255.
bool ParseIDDuration(const std::string& text, char sep,
                     std::pair<quic::protocol::PathID, base::Duration>& out, std::string& err) {
  // The first separator ends the ID; one at position 0 is refused because it leaves the ID empty.
  const size_t at = text.find(sep);
  if (at == std::string::npos || at == 0) {
    err = "want ID" + std::string(1, sep) + "DURATION, got \"" + text + "\"";
    return false;
  }
  const std::string id = text.substr(0, at);
  // The length and digit tests must come before std::stoi, which throws on text without digits and
  // on overflow. "1000" fails by length, "-1" by its sign and "256" by range, while "007" passes
  // as path 7.
  if (id.size() > 3 || id.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(id) > 255) {
    err = "bad path ID \"" + id + "\"";
    return false;
  }
  base::Duration d;
  if (!ParseFaultDuration(text.substr(at + 1), d, err)) return false;
  out = {static_cast<quic::protocol::PathID>(std::stoi(id)), d};
  return true;
}

}  // namespace

// Callers must look at `known` before `err`: a flag that is not one of these returns false with
// `known` false and `err` untouched.
bool ParsePathFaultFlag(const std::string& flag, const std::string& value, PathFaults& f,
                        bool& known, std::string& err) {
  known = true;
  std::pair<quic::protocol::PathID, base::Duration> entry;
  if (flag == "--report-paths") {
    PathsReport report;
    std::string list = value;
    // The optional time is cut off at the last '@' before the list is split: "1=20ms,2=50ms@3s"
    // gives 3s and "1=20ms,2=50ms". Without it `after` stays unset and the fallback is chosen only
    // when the steps are built, so --report-after may stand before or after this flag.
    if (const size_t at = value.rfind('@'); at != std::string::npos) {
      base::Duration d;
      if (!ParseFaultDuration(value.substr(at + 1), d, err)) return false;
      report.after = d;
      list = value.substr(0, at);
    }
    size_t pos = 0;
    // The bound includes list.size() so that an empty last part is still looked at: after the
    // comma of "1=20ms," pos equals the size, and the empty part is refused. An empty list fails
    // in the same way.
    while (pos <= list.size()) {
      const size_t comma = list.find(',', pos);
      const std::string part = list.substr(pos, comma == std::string::npos ? comma : comma - pos);
      if (!ParseIDDuration(part, '=', entry, err)) return false;
      report.rtts.push_back(entry);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    f.reportPaths.push_back(std::move(report));
  } else if (flag == "--report-after") {
    if (!ParseFaultDuration(value, f.reportAfter, err)) return false;
  } else if (flag == "--mute-path") {
    std::pair<quic::protocol::PathID, base::Duration> id;
    // Appending "=0s" sends a bare ID through the same checks as the others: "3" is parsed as
    // "3=0s" and the zero duration is dropped.
    if (!ParseIDDuration(value + "=0s", '=', id, err)) return false;
    f.mutePath = id.first;
  } else if (flag == "--close-path-after") {
    if (!ParseIDDuration(value, ':', entry, err)) return false;
    f.closePaths.push_back(entry);
  } else if (flag == "--faults-from-path") {
    std::pair<quic::protocol::PathID, base::Duration> id;
    if (!ParseIDDuration(value + "=0s", '=', id, err)) return false;
    f.faultsFromPath = id.first;
  } else if (flag == "--add-address") {
    auto a = base::net::UDPAddr::Parse(value);
    if (!a.ok()) {
      err = a.error().Text();
      return false;
    }
    f.addAddresses.push_back(*a);
  } else {
    known = false;
    return false;
  }
  return true;
}

void RunPathFaults(std::shared_ptr<quic::Session> s, const PathFaults& f,
                   const std::function<void(const std::string&, const std::string&)>& emit) {
  // Zero is a valid path ID, so only a negative value means unset. Muting comes before every wait
  // below and is not delayed by faultsFromPath.
  if (f.mutePath >= 0) {
    s->MutePings(f.mutePath);
    emit("mute_path", std::to_string(f.mutePath));
  }
  struct Step {
    base::Duration at;
    std::function<void()> run;
  };
  // The steps hold references to `emit` and to entries of `f`, which is sound only because they
  // run before this function returns.
  std::vector<Step> steps;
  for (const auto& a : f.addAddresses) {
    steps.push_back({base::Duration(), [s, a, &emit] {
                       s->AdvertiseAddresses({a});
                       emit("add_address", a.String());
                     }});
  }
  for (const PathsReport& r : f.reportPaths) {
    steps.push_back({r.after.value_or(f.reportAfter), [s, &r, &emit] {
                       auto fr = std::make_shared<quic::wire::PathsFrame>();
                       fr->MaxNumPaths = 255;
                       std::string detail;
                       // Both lists grow together, so an RTT has the same index as its path ID.
                       for (const auto& [id, rtt] : r.rtts) {
                         fr->PathIDs.push_back(id);
                         fr->RemoteRTTs.push_back(rtt);
                         detail += (detail.empty() ? "" : ",") + std::to_string(id) + "=" +
                                   base::Sprintf("%v", rtt);
                       }
                       fr->NumPaths = static_cast<uint8_t>(fr->PathIDs.size());
                       s->QueueFrameForPeer(fr);
                       emit("report_paths", detail);
                     }});
  }
  for (const auto& [id, after] : f.closePaths) {
    steps.push_back({after, [s, id = id, &emit] {
                       // Nothing received is claimed: a CLOSE_PATH with only the path ID.
                       auto fr = std::make_shared<quic::wire::ClosePathFrame>();
                       fr->PathID = id;
                       s->QueueFrameForPeer(fr);
                       emit("close_path", std::to_string(id));
                     }});
  }
  // Stable, so faults due at the same time keep the order they were added in: addresses, then
  // reports, then closes. A report and a close both set for 2s go out report first.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.at < b.at; });
  base::Clock& clock = base::SystemClock();
  if (f.faultsFromPath >= 0) {
    // Only a path in use is demoted, so a degraded one was in use: the client's first PATHS
    // frame can list the path as it was before the client enabled it and demote it here at
    // once, and a wait for it in use now would then never end.
    auto inUse = [&] {
      for (const auto& p : s->PathsFigures()) {
        if (p.pathID == f.faultsFromPath &&
            (p.state == quic::Value(quic::PathState::kOk) ||
             quic::IsDegraded(static_cast<quic::PathState>(p.state)))) {
          return true;
        }
      }
      return false;
    };
    // Looks again every 10 ms. If the session ends before the path is in use, no step runs at all.
    while (!inUse()) {
      if (s->Context()->Done().WaitUntil(clock.Now() + base::Duration::Milliseconds(10), clock)) {
        return;
      }
    }
  }
  // Taken after the wait above, so step times count from the path's first use. Each wait aims at
  // start plus the step's own time, so a slow step does not push back later ones: steps at 1s and
  // 3s are about 2s apart.
  const base::Time start = clock.Now();
  for (const Step& st : steps) {
    if (s->Context()->Done().WaitUntil(start + st.at, clock)) return;
    st.run();
  }
}

}  // namespace mpq
