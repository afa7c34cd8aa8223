// The gateway's record of one client session: who the client is, how its TCP flows reach their
// targets (PROXY protocol header, TOA) and the client's real address, beside the session itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/ip.h"

namespace corvane::proxy {

// The client's multipath session, as far as the session table needs it. Calls may come from any
// task; the implementation does its own locking.
class MultipathSession {
 public:
  virtual ~MultipathSession() = default;
  virtual uint64_t GetConnectionID() const = 0;
  // Ends the session (no error given to the peer).
  virtual base::Error Close() = 0;
  virtual std::string ExportPathInfos() = 0;
  virtual std::string ExportStreamInfos() = 0;
};

// Filed once per session and not changed afterwards (a new record replaces it), so readers on
// other tasks need no lock of their own.
struct Session {
  std::string DeviceID;
  std::string DeviceName;
  std::string TenantId;
  std::string AppId;
  std::string GrpId;
  std::string GwId;
  bool T2Acc = false;
  std::string T2Out;
  std::string AuthCode;  // a credential: never logged or dumped
  // Each TCP flow's target first gets a PROXY protocol version 2 header naming RealAddr.
  bool PPv2 = false;
  // The client asks for its address in a TCP option, which this gateway cannot give.
  bool TOA = false;
  // As the client gives it: not checked against the session's own address.
  base::net::UDPAddr RealAddr;
  std::shared_ptr<MultipathSession> Session;
  int64_t CreateTime = 0;  // Unix seconds
};

}  // namespace corvane::proxy
