// The gateway's table of client sessions by connection ID: filed by the accept loop for as long
// as a session lives, read by the handler for each stream, closed and dumped on command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mpcore/proxy/session.h"

namespace corvane::proxy {

class SessionTable {
 public:
  // Keeps a session filed while it is held; dropping it takes the record out again.
  class Filed {
   public:
    Filed() = default;
    Filed(Filed&& o) noexcept;
    Filed& operator=(Filed&& o) noexcept;
    Filed(const Filed&) = delete;
    Filed& operator=(const Filed&) = delete;
    ~Filed();
    bool Ok() const { return table_ != nullptr; }

   private:
    friend class SessionTable;
    Filed(SessionTable* t, uint64_t id, uint64_t serial) : table_(t), id_(id), serial_(serial) {}
    void Release();
    SessionTable* table_ = nullptr;
    uint64_t id_ = 0;
    uint64_t serial_ = 0;
  };

  // Files `s` under its session's connection ID (replacing a record filed there before) for as
  // long as the result is held: the accept loop's one call per session. A record without a
  // session is not filed.
  [[nodiscard]] Filed File(std::shared_ptr<const Session> s);
  // Replaces the record of a filed session, for what is learnt later (authentication); false
  // when no session of that ID is filed.
  bool Update(std::shared_ptr<const Session> s);
  // The record, or null.
  std::shared_ptr<const Session> Get(uint64_t id) const;
  size_t Size() const;

  // Closes that session's multipath session, or "session %x not found".
  base::Error CloseSession(uint64_t id);
  // For one session, kind "path" gives its path export and "stream" its stream export; any
  // other kind, or an ID not filed, an empty text. ID 0 dumps all sessions (DumpAllSession).
  std::string DumpSession(uint64_t id, std::string_view kind) const;
  // "path" and "stream" as above, session after session; "CID" one "%x\n" line per session.
  std::string DumpAllSession(std::string_view kind) const;

 private:
  struct Entry {
    uint64_t serial;
    std::shared_ptr<const Session> s;
  };
  void Remove(uint64_t id, uint64_t serial);
  std::string DumpAllSessionLocked(std::string_view kind) const;

  mutable std::shared_mutex mu_;
  std::map<uint64_t, Entry> sessions_;
  uint64_t nextSerial_ = 1;
};

}  // namespace corvane::proxy
