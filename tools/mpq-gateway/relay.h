// --mode relay: every stream and datagram flow a client opens goes to the gateway-side handler,
// which dials the target its header names (TCP) or relays its framed datagrams (UDP).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mpcore/proxy/conn_track.h"
#include "mpcore/proxy/inbound_conn.h"
#include "quic/session.h"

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

// Serves the session's streams and datagram flows until it ends.
void ServeRelay(std::shared_ptr<quic::Session> s, corvane::proxy::ConnTrackTable& table,
                const RelayHooks& hooks);

}  // namespace mpq
