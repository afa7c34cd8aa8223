/*
 * Joins a client's stream to a freshly dialed TCP connection, or closes the stream when that
 * connection cannot be made.
 */
#include "tools/gateway-control/control_upstream.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/net/resolver.h"
#include "base/net/tcp_conn.h"
#include "mpcore/tunnel/pipe.h"

namespace gwcontrol {

void PipeControlUpstream(base::net::Conn& c, const std::string& hostport) {
  auto to = base::net::ResolveAddr(hostport);
  // A failed lookup takes the same Result type as a failed dial, so one check below handles both.
  base::Result<std::unique_ptr<base::net::TCPConn>> up =
      to.ok() ? base::net::TCPConn::Dial(*to, base::Duration::Seconds(5), base::SystemClock())
              : base::Result<std::unique_ptr<base::net::TCPConn>>(to.error());
  if (!up.ok()) {
    LOG_WARN("control upstream %s: %v", hostport, up.error());
    c.Close();
    return;
  }
  corvane::tunnel::Pipe(c, **up);
}

}  // namespace gwcontrol
