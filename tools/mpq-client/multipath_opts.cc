#include "tools/mpq-client/multipath_opts.h"

#include <charconv>

namespace mpq {

std::string ParseIfaces(const std::string& text, std::vector<std::pair<std::string, int>>& out) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    int prio = -1;
    if (auto colon = item.find(':'); colon != std::string::npos) {
      const std::string p = item.substr(colon + 1);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prio);
      if (ec != std::errc() || end != p.data() + p.size() || prio < 0 || prio > 255) {
        return "--ifaces: bad priority in " + item;
      }
      item = item.substr(0, colon);
    }
    if (item.empty()) return "--ifaces: empty interface name";
    out.emplace_back(item, prio);
    pos = comma + 1;
  }
  return "";
}

bool ParseMultipathFlag(const std::string& flag, const std::string* value, MultipathOptions& o,
                        bool& needsValue, std::string& err) {
  needsValue = flag == "--ifaces" || flag == "--sch-mode";
  if (flag == "--create-paths") {
    o.createPaths = true;
  } else if (flag == "--fullmesh") {
    o.fullmesh = true;
  } else if (flag == "--dump-paths") {
    o.dumpPaths = true;
  } else if (flag == "--ifaces") {
    if (value) err = ParseIfaces(*value, o.ifaces);
  } else if (flag == "--sch-mode") {
    if (value) {
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), o.schMode);
      if (ec != std::errc() || end != value->data() + value->size() || o.schMode < 0 ||
          o.schMode > 255) {
        err = "--sch-mode: bad mode " + *value;
      }
    }
  } else {
    return false;
  }
  return true;
}

void ApplyMultipath(const MultipathOptions& o, quic::Config& cfg) {
  for (const auto& [name, prio] : o.ifaces) {
    quic::PathAttrs a;
    // An interface listed without a priority gets the path manager's default.
    a.Priority = static_cast<uint8_t>(prio < 0 ? 64 : prio);
    cfg.AggregatedIfaces[name] = a;
  }
  cfg.CreatePaths = o.createPaths;
  cfg.EnableFullmeshPath = o.fullmesh;
  cfg.SchMode = o.schMode;
}


}  // namespace mpq
