// The pool's view of one multipath session, and the dialer that makes sessions: the seam between
// the transport pool and the QUIC library (QuicSession in production, fakes in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/ip.h"
#include "mpcore/transport/connection.h"
#include "quic/config.h"

namespace quic::crypto {
struct TLSConfig;
}

namespace corvane::transport {

// Every operation may be called from any task.
class Session {
 public:
  virtual ~Session() = default;

  // Done once the session has ended; its Err() is the reason.
  virtual base::ContextPtr Context() const = 0;
  bool IsActive() const { return !Context()->IsDone(); }

  // A new stream or datagram flow as a connection with no remote address. On an ended session
  // the error is the reason the session ended.
  base::Result<std::unique_ptr<Connection>> OpenStream() { return OpenStreamTo({}); }
  base::Result<std::unique_ptr<Connection>> OpenDatagramFlow() { return OpenDatagramFlowTo({}); }
  // The same, with `remote` as the connection's RemoteAddr (the pool gives the first gateway).
  virtual base::Result<std::unique_ptr<Connection>> OpenStreamTo(
      const base::net::UDPAddr& remote) = 0;
  virtual base::Result<std::unique_ptr<Connection>> OpenDatagramFlowTo(
      const base::net::UDPAddr& remote) = 0;

  virtual uint64_t GetConnectionID() const = 0;
  // Local address of path 0, or an empty address.
  virtual base::net::UDPAddr LocalAddr() const = 0;
  // Ends the session with `reason` (none: no error) and waits until it has ended.
  virtual base::Error Close(base::Error reason) = 0;
  virtual std::string ExportPathInfos() = 0;
  virtual std::string ExportStreamInfos() = 0;
  virtual int GetEnablePathNum() const = 0;
};

class SessionDialer {
 public:
  virtual ~SessionDialer() = default;
  // Dials every address of `addrs` ("host:port" texts, in order) and returns once the handshake
  // has completed or failed (bounded by the configuration's handshake time-out).
  virtual base::Result<std::shared_ptr<Session>> Dial(
      const std::vector<std::string>& addrs, std::shared_ptr<const quic::crypto::TLSConfig> tls,
      const quic::Config& config) = 0;
};

}  // namespace corvane::transport
