// Feeds the peer's handshake tags to a fresh parameters manager of either side. The tags
// are drawn from the names the manager reads (plus one it does not), with arbitrary values;
// adopting them must never crash, and the same map must give the same answer twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log_capture.h"
#include "quic/internal/handshake/connection_parameters_manager.h"
#include "quic/internal/handshake/tags.h"
#include "quic/internal/wire/handshake_message.h"

namespace {

using namespace quic::handshake;  // NOLINT

const char* const kNames[] = {"TCID", "MSPC", "MIDS", "ICSL", "SFCW", "CFCW", "CONG",
                              "CPTH", "FRCT", "FSWC", "MDLF", "MDLY", "MODE", "NCFC",
                              "PCNG", "RJET", "DAF",  "EDG",  "EDR",  "IPF",  "JTD",
                              "PIT",  "SDK",  "SPS",  "XXXX"};

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Run(const TagMap& tags, quic::protocol::Perspective p) {
  ConnectionParametersOptions o;
  o.perspective = p;
  o.MaxReceiveStreamFlowControlWindow = 6 << 20;
  o.MaxReceiveConnectionFlowControlWindow = 15 << 20;
  o.CheckPathConfig = PopulateCheckPathConfig({});
  auto m = NewConnectionParamatersManager(o);
  base::Error e = m->SetFromMap(tags);
  return e ? e.Text() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lines of undecodable values are still formatted, but kept off the terminal.
  static base::LogCapture* quiet = new base::LogCapture(base::LogLevel::kError);
  quiet->Clear();
  // Each entry: a name index, a length byte, then that many value bytes.
  TagMap tags;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const char* name = kNames[data[pos] % std::size(kNames)];
    size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    tags[MakeTag(name)] = base::Bytes(data + pos, data + pos + len);
    pos += len;
  }
  for (auto p : {quic::protocol::PerspectiveClient, quic::protocol::PerspectiveServer}) {
    Check(Run(tags, p) == Run(tags, p));
  }
  return 0;
}
