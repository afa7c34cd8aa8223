// The gateway's records of the flows it relays, per client session: target, status and bytes.
// A record leaves the table when its flow ends, so a long run does not grow the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/net/ip.h"

namespace corvane::proxy {

class InboundConn;

inline constexpr uint8_t kTrackActive = 0;
inline constexpr uint8_t kTrackClosed = 1;
inline constexpr uint8_t kTrackUnreachable = 2;

struct ConnTrack {
  mutable std::shared_mutex mu;
  int ConnType = 0;
  uint32_t ConnID = 0;
  uint8_t Status = kTrackActive;
  std::string Proto;
  base::net::UDPAddr Src;
  base::net::UDPAddr Dst;
  int64_t CreateTime = 0;
  int64_t CloseTime = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  // The live byte counts while the flow runs; dropped at Close.
  const InboundConn* Stat = nullptr;
  std::string Domain;
  bool Reported = false;

  // Copies the totals from Stat, sets CloseTime and Status 1, drops Stat.
  void Close(int64_t now);
  // "conn=%d type=%d proto=%s src=%s dst=%s status=%d rx=%d tx=%d domain=%s".
  std::string Line() const;
};

class ConnTrackTable {
 public:
  void Update(uint64_t sessionID, std::shared_ptr<ConnTrack> t);
  void Remove(uint64_t sessionID, const ConnTrack* t);
  // One "session %x" line per session, then one indented line per record.
  std::string Dump() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::vector<std::shared_ptr<ConnTrack>>> tracks_;
};

}  // namespace corvane::proxy
