/*
 * Turns the multipath flags into MultipathOptions and copies those into the session config. A
 * caller can pass a flag twice: a null value sets switches and reports through needsValue whether
 * a value must follow, and the second call parses that value. A bad value still returns true
 * because the flag was recognised, so err must be checked as well.
 */
#include "tools/mpq-client/multipath_opts.h"

#include <charconv>

#include "tools/mpq-client/tool_number.h"

namespace mpq {

bool ParseMultipathFlag(const std::string& flag, const std::string* value, MultipathOptions& o,
                        bool& needsValue, std::string& err) {
  needsValue = flag == "--sch-mode" || flag == "--weight" || flag == "--outer-gain";
  if (flag == "--create-paths") {
    o.createPaths = true;
  } else if (flag == "--fullmesh") {
    o.fullmesh = true;
  } else if (flag == "--dump-paths") {
    o.dumpPaths = true;
  } else if (flag == "--sch-mode") {
    if (value) ParseToolNumber<int64_t>(flag, *value, 0, 255, o.schMode, err);
  } else if (flag == "--weight") {
    if (value) {
      const size_t eq = value->rfind('=');
      float w = 0;
      const char* start = eq == std::string::npos ? nullptr : value->data() + eq + 1;
      const char* stop = value->data() + value->size();
      auto [end, ec] = start ? std::from_chars(start, stop, w) : std::from_chars_result{};
      // The negated comparison also rejects NaN, which from_chars accepts. "=1" fails on eq == 0,
      // "a=1x" on end != stop, and "a" leaves start null.
      if (!start || eq == 0 || ec != std::errc() || end != stop || !(w >= 0)) {
        err = "--weight: want IP:PORT=WEIGHT, got " + *value;
      } else {
        o.weights[value->substr(0, eq)] = w;
      }
    }
  } else if (flag == "--outer-gain") {
    if (value) {
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), o.outerGain);
      if (ec != std::errc() || end != value->data() + value->size() || !(o.outerGain > 0) ||
          o.outerGain > 10) {
        err = "--outer-gain: want a gain above 0 and at most 10, got " + *value;
      }
    }
  } else {
    return false;
  }
  return true;
}

void ApplyMultipath(const MultipathOptions& o, quic::Config& cfg) {
  cfg.CreatePaths = o.createPaths;
  cfg.EnableFullmeshPath = o.fullmesh;
  cfg.SchMode = o.schMode;
  // With no --weight given, cfg keeps the weights it already holds.
  if (!o.weights.empty()) cfg.RemoteAddrsWeight = o.weights;
  // 0 leaves the controllers' own default (1.25).
  if (o.outerGain > 0) cfg.CheckPathConfig.OuterCwndGain = o.outerGain;
}

}  // namespace mpq
