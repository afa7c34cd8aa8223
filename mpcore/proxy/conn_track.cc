/*
 * Keeps a record for each relayed flow and files the records by client session. While a flow runs,
 * its byte counts are read through Stat; Close copies them into the record and drops the pointer.
 * Close must therefore run before the connection behind Stat is destroyed.
 */
#include "mpcore/proxy/conn_track.h"

#include <algorithm>

#include "base/format.h"
#include "mpcore/proxy/inbound_conn.h"

namespace corvane::proxy {

void ConnTrack::Close(int64_t now) {
  std::unique_lock<std::shared_mutex> l(mu);
  // On a second Close, Stat is already null, so the saved totals stay and only CloseTime changes.
  if (Stat) {
    RxBytes = Stat->GetTotalRxBytes();
    TxBytes = Stat->GetTotalTxBytes();
  }
  CloseTime = now;
  Status = kTrackClosed;
  Stat = nullptr;
}

std::string ConnTrack::Line() const {
  std::shared_lock<std::shared_mutex> l(mu);
  uint64_t rx = Stat ? Stat->GetTotalRxBytes() : RxBytes;
  uint64_t tx = Stat ? Stat->GetTotalTxBytes() : TxBytes;
  return base::Sprintf("conn=%d type=%d proto=%s src=%s dst=%s status=%d rx=%d tx=%d domain=%s",
                       ConnID, ConnType, Proto, Src.String(), Dst.String(), Status, rx, tx, Domain);
}

void ConnTrackTable::Update(uint64_t sessionID, std::shared_ptr<ConnTrack> t) {
  std::unique_lock<std::shared_mutex> l(mu_);
  tracks_[sessionID].push_back(std::move(t));
}

void ConnTrackTable::Remove(uint64_t sessionID, const ConnTrack* t) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = tracks_.find(sessionID);
  if (it == tracks_.end()) return;
  auto& v = it->second;
  // Matches the record by pointer, so another record with equal fields stays.
  v.erase(std::remove_if(v.begin(), v.end(), [t](const auto& p) { return p.get() == t; }), v.end());
  if (v.empty()) tracks_.erase(it);
}

std::string ConnTrackTable::Dump() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::string out;
  for (const auto& [id, v] : tracks_) {
    out += base::Sprintf("session %x\n", id);
    // Line locks the record while the table lock is held, so code holding a record's lock must not
    // call into the table.
    for (const auto& t : v) out += "  " + t->Line() + "\n";
  }
  return out;
}

size_t ConnTrackTable::Size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  size_t n = 0;
  for (const auto& [id, v] : tracks_) n += v.size();
  return n;
}

}  // namespace corvane::proxy
