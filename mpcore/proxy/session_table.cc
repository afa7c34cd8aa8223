/*
 * Keeps client session records in a map by connection ID behind one reader/writer lock, shared for
 * lookups and dumps, exclusive for changes. Filing hands back a handle with the entry's serial,
 * and dropping that handle removes the entry only while the serial still matches. Lookups give out
 * shared pointers, so a record stays usable after its entry is gone. The table must outlive its
 * handles, which point back to it.
 */
#include "mpcore/proxy/session_table.h"

#include <mutex>

#include "base/format.h"

namespace corvane::proxy {

namespace {

std::string SessionTableExport(MultipathSession& s, std::string_view kind) {
  if (kind == "path") return s.ExportPathInfos();
  if (kind == "stream") return s.ExportStreamInfos();
  return "";
}

}  // namespace

SessionTable::Filed::Filed(Filed&& o) noexcept : table_(o.table_), id_(o.id_), serial_(o.serial_) {
  o.table_ = nullptr;
}

SessionTable::Filed& SessionTable::Filed::operator=(Filed&& o) noexcept {
  if (this != &o) {
    // The record held so far is taken out first; overwriting the fields alone would leave it filed
    // with no handle to remove it.
    Release();
    table_ = o.table_;
    id_ = o.id_;
    serial_ = o.serial_;
    o.table_ = nullptr;
  }
  return *this;
}

SessionTable::Filed::~Filed() { Release(); }

void SessionTable::Filed::Release() {
  if (table_) table_->Remove(id_, serial_);
  table_ = nullptr;
}

SessionTable::Filed SessionTable::File(std::shared_ptr<const Session> s) {
  if (!s || !s->Session) return {};
  const uint64_t id = s->Session->GetConnectionID();
  std::unique_lock<std::shared_mutex> l(mu_);
  // In a new table, filing ID 7 twice gives serials 1 and 2, so the first handle no longer matches
  // the entry.
  const uint64_t serial = nextSerial_++;
  sessions_[id] = Entry{serial, std::move(s)};
  return Filed(this, id, serial);
}

bool SessionTable::Update(std::shared_ptr<const Session> s) {
  if (!s || !s->Session) return false;
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = sessions_.find(s->Session->GetConnectionID());
  if (it == sessions_.end()) return false;
  // The serial stays, so the handle from File still removes the updated entry.
  it->second.s = std::move(s);
  return true;
}

void SessionTable::Remove(uint64_t id, uint64_t serial) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = sessions_.find(id);
  // A later filing under the same ID is not ours to remove.
  if (it != sessions_.end() && it->second.serial == serial) sessions_.erase(it);
}

std::shared_ptr<const Session> SessionTable::Get(uint64_t id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.s;
}

size_t SessionTable::Size() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return sessions_.size();
}

base::Error SessionTable::CloseSession(uint64_t id) {
  // This reference keeps the session alive through Close even if its entry is removed meanwhile.
  std::shared_ptr<const Session> s = Get(id);
  if (!s) return base::Error::New(base::Sprintf("session %x not found", id));
  // Outside the lock: the session's end takes its record out of this table.
  return s->Session->Close();
}

std::string SessionTable::DumpSession(uint64_t id, std::string_view kind) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  // mu_ is already held here, and a thread must not lock a shared_mutex twice, hence the Locked
  // variant.
  if (id == 0) return DumpAllSessionLocked(kind);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return "";
  return SessionTableExport(*it->second.s->Session, kind);
}

std::string SessionTable::DumpAllSession(std::string_view kind) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return DumpAllSessionLocked(kind);
}

std::string SessionTable::DumpAllSessionLocked(std::string_view kind) const {
  std::string out;
  for (const auto& [id, e] : sessions_) {
    if (kind == "CID") {
      out += base::Sprintf("%x\n", id);
    } else {
      out += SessionTableExport(*e.s->Session, kind);
    }
  }
  return out;
}

}  // namespace corvane::proxy
