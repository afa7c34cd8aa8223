/*
 * Fills an insertion-ordered JSON object key by key and dumps it, answering with the exception's
 * text when the dump fails.
 */
#include "mpcore/instance_status.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"

namespace corvane::core {

std::string StatusText(bool ready, const std::vector<std::string>& gateways,
                       const quic::Config* quic, uint64_t cid) {
  nlohmann::ordered_json j;
  j["ready"] = ready;
  if (!gateways.empty()) {
    j["Gateway"] = gateways.front();
    std::string all;
    for (const auto& g : gateways) {
      if (!all.empty()) all += ",";
      all += g;
    }
    j["GatewayList"] = all;
  }
  if (quic && !quic->AggregatedIfaces.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& [name, attrs] : quic->AggregatedIfaces) {
      // Each interface becomes one string: eth0 with priority 64 gives "eth0:64".
      list.push_back(base::Sprintf("%s:%d", name, attrs.Priority));
    }
    j["Interfaces"] = std::move(list);
  }
  if (quic && !quic->CongestionControl.empty()) j["CongestionAlgo"] = quic->CongestionControl;
  // Hex without a prefix: 0xab12 gives "ab12", and 0 gives "0".
  j["CID"] = base::Sprintf("%x", cid);
  // dump throws on a string that is not valid UTF-8, such as an interface named "\xff".
  try {
    return j.dump(1, '\t');
  } catch (const nlohmann::json::exception& e) {
    const std::string text = e.what();
    LOG_ERROR("failed to marshal config %s", text);
    return text;
  }
}

}  // namespace corvane::core
