// The probe messages: a request datagram is the whole output of a fresh value encoder that
// encoded one MetricMessage (descriptions, then the value), so each datagram decodes on its
// own; a reply is the client's public address as the probe server saw it, a TAB, and the
// server's own encoding of the echoed message. Fields are matched by name.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "quic/value_codec.h"

namespace corvane::speedtest {

struct MetricMessage {
  uint64_t ID = 0;
  quic::value::ValueTime Timestamp;  // wall clock and local zone when the probe was built
  bool IsT2Acc = false;
  base::Duration RTT;  // never set by the client
  std::string Device;  // the sending probe connection's name
  base::Bytes Data;    // "PING!PING!PING!"

  quic::value::ValueTime GetMsgTimestamp() const { return Timestamp; }
  const std::string& GetMsgDevice() const { return Device; }
  const base::Bytes& GetData() const { return Data; }
  void SetMsgTimestamp(const quic::value::ValueTime& t) { Timestamp = t; }
  void SetMsgDevice(std::string d) { Device = std::move(d); }
  void SetData(base::Bytes d) { Data = std::move(d); }

  static const quic::value::ValueType& ValueRecord();
};

inline constexpr std::string_view kProbeData = "PING!PING!PING!";

// The packer a probe connection uses. Stateless; safe to share between tasks.
class MetricMessagePacker {
 public:
  virtual ~MetricMessagePacker() = default;
  virtual base::Result<base::Bytes> Pack(const MetricMessage& m) const = 0;
  // `reply` must be exactly the received bytes. On a decoding error the public address is
  // still filled.
  virtual base::Error Unpack(base::ByteSpan reply, std::string& public_addr,
                             MetricMessage& m) const = 0;
};

class MessagePacker : public MetricMessagePacker {
 public:
  base::Result<base::Bytes> Pack(const MetricMessage& m) const override;
  base::Error Unpack(base::ByteSpan reply, std::string& public_addr,
                     MetricMessage& m) const override;
};

}  // namespace corvane::speedtest
