// The extended configuration is a JSON text from settings. Any text must give a
// configuration, and a switch it reports as on must be a member set to true.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quic/internal/handshake/extended_config.h"

namespace {

using quic::handshake::ExtendedConfig;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool On(const std::optional<std::unordered_map<std::string, bool>>& m, const std::string& k) {
  if (!m) return false;
  auto it = m->find(k);
  return it != m->end() && it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ExtendedConfig c = ExtendedConfig::Unmarshal(text);
  for (const char* name : {"BBR", "TBBR", "a", ""}) {
    Check(c.HasClientRequestedIndependentOption(name, quic::protocol::PerspectiveClient) ==
          On(c.clientConnectionOptions, name));
    Check(c.HasClientRequestedIndependentOption(name, quic::protocol::PerspectiveServer) ==
          On(c.connectionOptions, name));
  }
  return 0;
}
