// The outbound plugins: `Proxies` with `Direct` (dial the target yourself) and
// `Quindle` (through the edge gateway, each TCP connection and each UDP datagram behind the edge
// header), and the process-wide edge plugin that Dial and ListenUDP of this package use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/net/udp_socket.h"

namespace corvane::plugin {

class Proxies {
 public:
  virtual ~Proxies() = default;
  // `network` "tcp"; `address` "host:port".
  virtual base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view network,
                                                              std::string_view address) = 0;
  virtual int GetProxyType() const = 0;
  virtual base::Result<std::unique_ptr<base::net::PacketConn>> ListenUDP(
      std::string_view network, const base::net::UDPAddr& local) = 0;
};

class Direct final : public Proxies {
 public:
  explicit Direct(base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view network,
                                                      std::string_view address) override;
  int GetProxyType() const override { return 0; }
  base::Result<std::unique_ptr<base::net::PacketConn>> ListenUDP(
      std::string_view network, const base::net::UDPAddr& local) override;

 private:
  base::Clock& clock_;
};

class Quindle final : public Proxies {
 public:
  // `token` is a credential: it never goes on the wire and is never logged.
  Quindle(std::string gateway, std::string token, base::Clock& clock = base::SystemClock())
      : gateway_(std::move(gateway)), token_(std::move(token)), clock_(clock) {}
  // Dials the edge gateway and writes the header in one write. A failed header write fails the
  // dial (the connection is closed) rather than showing only at first use.
  base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view network,
                                                      std::string_view address) override;
  int GetProxyType() const override { return 1; }
  // A UDP socket that talks only to the edge gateway; `local` is not used.
  base::Result<std::unique_ptr<base::net::PacketConn>> ListenUDP(
      std::string_view network, const base::net::UDPAddr& local) override;
  const std::string& Gateway() const { return gateway_; }

 private:
  std::string gateway_;
  std::string token_;
  base::Clock& clock_;
};

// One edge UDP association: a header in front of every datagram, replies (which carry none)
// reported as coming from the latest destination.
class QuindlePacketConn final : public base::net::PacketConn {
 public:
  QuindlePacketConn(std::unique_ptr<base::net::UDPSocket> sock, base::net::UDPAddr gateway,
                    std::string token, base::Clock& clock);
  // Sends header + payload; `SentBytes` of the last call includes the header (100 -> 120).
  base::Error WriteTo(base::ByteSpan b, const base::net::UDPAddr& to) override;
  // Datagrams from other senders than the gateway are skipped, as a connected socket would.
  base::Result<size_t> ReadFrom(uint8_t* p, size_t n, base::net::UDPAddr& from) override;
  base::Error Close() override { return sock_->Close(); }
  base::net::UDPAddr LocalAddr() const override { return sock_->LocalAddr(); }
  void SetReadDeadline(base::Time t) override { sock_->SetReadDeadline(t); }
  void SetWriteDeadline(base::Time t) override { sock_->SetWriteDeadline(t); }
  size_t LastSentBytes() const { return lastSent_.load(); }

 private:
  std::unique_ptr<base::net::UDPSocket> sock_;
  base::net::UDPAddr gateway_;
  std::string token_;
  base::Clock& clock_;
  std::atomic<std::shared_ptr<const base::net::UDPAddr>> fakeAddr_;
  std::atomic<size_t> lastSent_{0};
};

// The TCP half of Dial over a connection to the edge gateway already made: builds the header for
// `target` and writes it in one write; on any failure the connection is closed and the error
// returned ("write edge header failed: %v" for the write).
base::Result<std::unique_ptr<base::net::Conn>> StartEdgeConn(std::unique_ptr<base::net::Conn> c,
                                                             std::string_view target,
                                                             std::string_view token,
                                                             uint32_t timestamp);

// The process-wide edge plugin, replaced at every instance start: New, then Init.
std::shared_ptr<Quindle> New(std::string gateway, std::string token);
void Init(std::shared_ptr<Quindle> plugin);
std::shared_ptr<Quindle> Installed();
// Through the installed plugin when its gateway is set, directly otherwise.
base::Result<std::unique_ptr<base::net::Conn>> Dial(std::string_view network,
                                                    std::string_view address);
base::Result<std::unique_ptr<base::net::PacketConn>> ListenUDP(std::string_view network,
                                                               const base::net::UDPAddr& local);

}  // namespace corvane::plugin
