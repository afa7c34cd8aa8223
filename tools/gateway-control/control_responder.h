// The gateway side of the control channel's request/response exchange, with scripted answers
// (control_script.h). One connection is one conversation: a request header and its argument
// record, answered by a response header and its body, in the value encoding, until the peer
// closes. A request that cannot be read (malformed, or longer than the limit) ends only its own
// connection, with a warning naming the peer and the reason.
//
// Thread-safe: Serve may run on many connections at once; the hooks are called from the
// connection's task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/net/conn.h"
#include "tools/gateway-control/control_records.h"
#include "tools/gateway-control/control_script.h"

namespace gwcontrol {

// Who is on the other end of a conversation.
struct ControlPeer {
  uint64_t sessionID = 0;  // the session that carries the stream; 0 on plain TCP
  std::string addr;        // for log lines
};

// One call as the responder handled it, credentials masked.
struct ControlCall {
  ControlPeer peer;
  std::string method;
  uint64_t seq = 0;
  std::string detail;  // the argument's fields worth seeing ("host=example.test", ...)
  std::string error;   // the error answered; empty for a plain answer
  bool answered = true;
};

// An authentication the responder accepted: the session it names (the carrying session for
// Auth and PradexAuth, the reported one for ReportNewSession) and what it declared.
struct ControlAuth {
  uint64_t sessionID = 0;
  std::string method;
  AuthArgs args;      // Auth and ReportNewSession
  std::string keyID;  // PradexAuth
};

class ControlResponder {
 public:
  explicit ControlResponder(ControlScript script);

  // Every call, after its answer went out (or was held back).
  std::function<void(const ControlCall&)> onCall;
  // Every accepted authentication; the place a gateway files its sessions.
  std::function<void(const ControlAuth&)> onAuth;

  // Converses on `c` (positioned after any stream header) until it ends; closes it.
  void Serve(base::net::Conn& c, const ControlPeer& peer);
  // The same for a plain connection that may begin with the control stream header (its first
  // byte, the header's version 0, is never the first byte of a request).
  void ServeMaybeHeader(base::net::Conn& c, const ControlPeer& peer);

  const ControlScript& Script() const { return script_; }

  // The error text an authentication gets; empty when accepted (onAuth is called then).
  std::string Authenticate(const ControlAuth& a);

 private:
  void Converse(class ControlMessageReader& in, base::net::Conn& c, const ControlPeer& peer);

  const ControlScript script_;
};

}  // namespace gwcontrol
