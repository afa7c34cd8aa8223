// DNS replies from the network: any bytes must parse or fail without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mpcore/register/dns_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string query = *corvane::register_::BuildDNSQuery("gw.test", 0x1234);
  std::string reply(reinterpret_cast<const char*>(data), size);
  // Half of the inputs get a matching header and question, so the records are reached.
  if (size > 0 && (data[0] & 1) && size >= query.size()) {
    reply.replace(0, 2, query, 0, 2);
    reply.replace(12, query.size() - 12, query, 12, query.size() - 12);
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    reply[4] = 0;
    reply[5] = 1;
  }
  (void)corvane::register_::ParseDNSReply(query, reply);
  return 0;
}
