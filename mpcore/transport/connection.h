// One flow's transport: a stream or a datagram flow of a pooled multipath session, used by the
// proxy layer as its underlying connection.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/net/conn.h"
#include "quic/flow_path_stats.h"

namespace corvane::transport {

// What Pool::Dial opens; any other number fails with "invalid connection type".
enum ConnType : int {
  kStreamConn = 0,
  kDatagramConn = 1,
};

// A stream connection is a byte stream. A datagram-flow connection reads one whole message per
// Read (cut to the buffer) and sends one message per Write. Calls may come from any task.
class Connection : public base::net::Conn {
 public:
  // Connection ID of the session that carries it.
  virtual uint64_t AssociatedCID() const = 0;
  // The stream ID or the datagram flow ID.
  virtual uint32_t ConnID() const = 0;
  // Per-path byte counters, keyed by path ID.
  virtual std::unordered_map<uint32_t, quic::Stat> GetPathStats() const = 0;
};

}  // namespace corvane::transport
