// A path whose facts are fixed when it is made, with its own packet numbers: lets tools and
// tests drive the packer without a session. Not for connections.
#pragma once

#include <string>
#include <utility>

#include "quic/packer_path.h"

namespace quic {

class FixedPackerPath : public PackerPath {
 public:
  explicit FixedPackerPath(protocol::PathID id, protocol::PacketNumber firstNumber = 1,
                           uint8_t priority = 0, base::net::UDPAddr localAddr = {},
                           std::string nic = "")
      : id_(id),
        numbers_(firstNumber, 500),
        priority_(priority),
        localAddr_(std::move(localAddr)),
        nic_(std::move(nic)) {}
  protocol::PathID PathID() const override { return id_; }
  PacketNumberGenerator& PacketNumbers() override { return numbers_; }
  protocol::PacketNumber LargestAcked() const override { return 0; }
  uint8_t Priority() const override { return priority_; }
  base::net::UDPAddr LocalAddr() const override { return localAddr_; }
  std::string NIC() const override { return nic_; }

 private:
  protocol::PathID id_;
  PacketNumberGenerator numbers_;
  uint8_t priority_;
  base::net::UDPAddr localAddr_;
  std::string nic_;
};

}  // namespace quic
