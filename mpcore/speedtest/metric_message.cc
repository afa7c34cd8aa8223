/*
 * Packs a probe message into a request datagram and unpacks a server's reply. Each call makes its
 * own encoder or decoder, so nothing carries over from one datagram to the next.
 */
#include "mpcore/speedtest/metric_message.h"

#include <algorithm>

namespace corvane::speedtest {

namespace value = quic::value;

const value::ValueType& MetricMessage::ValueRecord() {
  static const value::ValueType t = value::Record<MetricMessage>(
      "MetricMessage", {VALUE_FIELD(MetricMessage, ID), VALUE_FIELD(MetricMessage, Timestamp),
                        VALUE_FIELD(MetricMessage, IsT2Acc), VALUE_FIELD(MetricMessage, RTT),
                        VALUE_FIELD(MetricMessage, Device), VALUE_FIELD(MetricMessage, Data)});
  return t;
}

base::Result<base::Bytes> MessagePacker::Pack(const MetricMessage& m) const {
  base::Bytes out;
  value::Encoder enc(out);
  if (base::Error err = enc.Encode(m)) return err;
  return out;
}

base::Error MessagePacker::Unpack(base::ByteSpan reply, std::string& public_addr,
                                  MetricMessage& m) const {
  // Splits at the first TAB only, since the encoded part may itself contain that byte, as with ID
  // 9.
  auto tab = std::find(reply.begin(), reply.end(), uint8_t{'\t'});
  if (tab == reply.end()) return base::Error::New("invalid pong message");
  public_addr.assign(reply.begin(), tab);
  base::ByteReader in(reply.subspan(static_cast<size_t>(tab - reply.begin()) + 1));
  value::Decoder dec(in);
  // Decoding into a local keeps the caller's m unchanged on an error, although public_addr is
  // already set by then.
  MetricMessage decoded;
  if (base::Error err = dec.Decode(decoded)) return err;
  m = std::move(decoded);
  return {};
}

}  // namespace corvane::speedtest
