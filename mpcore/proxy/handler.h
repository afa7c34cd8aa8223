// The gateway side of the stream header and the UDP framing: for each stream or datagram flow a
// client opens, read the header, dial the target it names and relay. Runs in the test gateway,
// never in the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/net/conn.h"
#include "mpcore/plugin/proxies.h"
#include "mpcore/proxy/conn_track.h"
#include "mpcore/proxy/inbound_conn.h"
#include "mpcore/proxy/session.h"

namespace corvane::proxy {

struct HandlerEnv {
  // Where targets are dialled (a Direct plugin when unset).
  plugin::Proxies* proxies = nullptr;
  ConnTrackTable* table = nullptr;  // records are kept only when set
  base::Clock* clock = nullptr;     // the connections' clock; SystemClock() when unset
  // Command-5 streams, header read; closed when unset.
  std::function<void(std::unique_ptr<InboundConn>)> control;
  // Called once per flow with the session, "tcp" or "udp", the client's address, the target
  // and the sniffed host name (empty for UDP).
  std::function<void(uint64_t, const std::string&, const base::net::UDPAddr&,
                     const base::net::UDPAddr&, const std::string&)>
      report;
  // Called with the session and the flow's record line when a flow that reached its target ends.
  std::function<void(uint64_t, const std::string&)> closed;
  // A UDP relay ends after this long without a datagram either way.
  base::Duration udpIdle = base::Duration::Seconds(60);
};

// Runs one stream (connType 0) or datagram flow (1) to its end; the caller gives it a task.
// A stream's header failure ("parse header error: %v") closes only that stream. `session` is
// the client's record (PROXY protocol header, TOA, real address); none means neither is asked.
void HandleConn(std::unique_ptr<base::net::Conn> c, uint64_t sessionID, int connType,
                uint32_t connID, const HandlerEnv& env,
                std::shared_ptr<const Session> session = nullptr);

// With TOA asked the target is not dialled. With the PROXY protocol header asked, the header
// goes to the target before any of the client's bytes; when it cannot name the client truly
// (no IPv4 real address, or an IPv6 target) the target is not dialled either.
void HandleTCP(std::unique_ptr<InboundConn> in, const HandlerEnv& env);
void HandleUDP(std::unique_ptr<InboundConn> in, const HandlerEnv& env);

}  // namespace corvane::proxy
