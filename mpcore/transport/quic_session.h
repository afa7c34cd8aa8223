// The pool's sessions over the multipath QUIC library: each session one dialled client, its
// streams and datagram flows handed out as connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "mpcore/transport/session.h"

namespace quic {
class Client;
}

namespace corvane::transport {

// How long closing a stream connection waits for the peer to finish its side.
inline constexpr base::Duration kStreamDrainTime = base::Duration::Seconds(5);

class QuicSession final : public Session {
 public:
  // `clock` is the one the client was dialled with (stream deadlines are on it).
  QuicSession(std::shared_ptr<quic::Client> client, base::Duration streamDrain, base::Clock& clock);
  ~QuicSession() override;

  base::ContextPtr Context() const override;
  base::Result<std::unique_ptr<Connection>> OpenStreamTo(const base::net::UDPAddr& remote) override;
  base::Result<std::unique_ptr<Connection>> OpenDatagramFlowTo(
      const base::net::UDPAddr& remote) override;
  uint64_t GetConnectionID() const override;
  base::net::UDPAddr LocalAddr() const override;
  base::Error Close(base::Error reason) override;
  std::string ExportPathInfos() override;
  std::string ExportStreamInfos() override;
  int GetEnablePathNum() const override;

 private:
  std::shared_ptr<quic::Client> client_;
  const base::Duration streamDrain_;
  base::Clock& clock_;
};

class QuicSessionDialer final : public SessionDialer {
 public:
  explicit QuicSessionDialer(base::Duration streamDrain = kStreamDrainTime,
                             base::Clock& clock = base::SystemClock());

  base::Result<std::shared_ptr<Session>> Dial(const std::vector<std::string>& addrs,
                                              std::shared_ptr<const quic::crypto::TLSConfig> tls,
                                              const quic::Config& config) override;

 private:
  const base::Duration streamDrain_;
  base::Clock& clock_;
};

}  // namespace corvane::transport
