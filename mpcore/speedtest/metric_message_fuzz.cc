// Feeds arbitrary bytes to the probe reply decoder: it must return an error or a message,
// never crash, and what it accepts must survive a pack and unpack unchanged.
#include <cstdint>
#include <cstdlib>

#include "mpcore/speedtest/metric_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::speedtest;
  MessagePacker p;
  std::string addr;
  MetricMessage m;
  if (p.Unpack(base::ByteSpan(data, size), addr, m)) return 0;
  auto packed = p.Pack(m);
  if (!packed.ok()) return 0;  // e.g. a time whose zone has no byte form
  base::Bytes again = {'\t'};
  again.insert(again.end(), packed->begin(), packed->end());
  MetricMessage back;
  std::string a2;
  if (p.Unpack(again, a2, back) || back.ID != m.ID || back.IsT2Acc != m.IsT2Acc ||
      back.Device != m.Device || back.Data != m.Data || !(back.Timestamp == m.Timestamp)) {
    std::abort();
  }
  return 0;
}
