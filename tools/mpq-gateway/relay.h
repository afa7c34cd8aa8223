// --mode relay: every stream and datagram flow a client opens goes to the gateway-side handler,
// which dials the target its header names (TCP) or relays its framed datagrams (UDP).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/net/ip.h"
#include "mpcore/proxy/conn_track.h"
#include "mpcore/proxy/inbound_conn.h"
#include "mpcore/proxy/session_table.h"
#include "quic/session.h"
#include "tools/mpq-client/tool_arg.h"

namespace mpq {

struct RelayHooks {
  // A flow's record when it ends: target, status, bytes.
  std::function<void(uint64_t session, const std::string& record)> flowClosed;
  // A flow that reached its target.
  std::function<void(uint64_t session, const std::string& proto, const std::string& dst)>
      flowOpened;
  // Command-5 (control) streams, header read; closed when unset.
  std::function<void(std::unique_ptr<corvane::proxy::InboundConn>)> control;
};

// What a client's authentication would put in its session record; from flags until the gateway
// authenticates (--ppv2, --toa, --real-addr IP:PORT).
struct RelaySessionFlags {
  bool ppv2 = false;
  bool toa = false;
  base::net::UDPAddr realAddr;
};
// One of those flags; false with `err` set on a bad value.
bool ParseRelaySessionFlag(ToolArg& arg, RelaySessionFlags& f, std::string& err);

// The session's record for the session table.
std::shared_ptr<const corvane::proxy::Session> RelaySessionRecord(
    const std::shared_ptr<quic::Session>& s, const RelaySessionFlags& f);

// Serves the session's streams and datagram flows until it ends, filed in `sessions`
// meanwhile; each stream and flow is handled with the record filed at its start, so a record
// replaced later (SessionTable::Update) applies to the streams opened after it.
void ServeRelay(std::shared_ptr<quic::Session> s, corvane::proxy::ConnTrackTable& table,
                corvane::proxy::SessionTable& sessions, const RelaySessionFlags& flags,
                const RelayHooks& hooks);

}  // namespace mpq
