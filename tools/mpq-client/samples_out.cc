/*
 * Turns statistics samples into JSON and appends them to a file, one line each. SampleJson builds
 * the object, with the paths nested under their IDs. Open creates the writer that owns the file,
 * and ReportSample sends each sample through SampleJson to that file under a mutex.
 */
#include "tools/mpq-client/samples_out.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace mpq {

nlohmann::json SampleJson(const quic::Sample& s) {
  nlohmann::json paths = nlohmann::json::object();
  for (const auto& [id, p] : s.PathSamples) {
    paths[std::to_string(id)] = {
        {"PathID", p.PathID},
        {"RxPackets", p.RxPackets},
        {"TxPackets", p.TxPackets},
        {"RxBytes", p.RxBytes},
        {"TxBytes", p.TxBytes},
        {"RxDgPackets", p.RxDgPackets},
        {"TxDgPackets", p.TxDgPackets},
        {"RxDgBytes", p.RxDgBytes},
        {"TxDgBytes", p.TxDgBytes},
        {"RxStPackets", p.RxStPackets},
        {"TxStPackets", p.TxStPackets},
        {"RxStBytes", p.RxStBytes},
        {"TxStBytes", p.TxStBytes},
        // Widening the float would print digits it never had.
        {"Lost", std::strtod(base::Sprintf("%v", p.Lost).c_str(), nullptr)},
        {"RTT", p.RTT},
        {"TotalRxBytes", p.TotalRxBytes},
        {"TotalTxBytes", p.TotalTxBytes},
        {"Src", p.Src.String()},
        {"Dst", p.Dst.String()},
        {"Nic", p.Nic},
        {"State", p.State},
        {"LineType", p.LineType},
    };
  }
  return {{"SessionID", s.SessionID},       {"Scheduler", s.Scheduler},
          {"TotalRxBytes", s.TotalRxBytes}, {"TotalTxBytes", s.TotalTxBytes},
          {"PathSamples", paths},           {"ColTime", s.ColTime},
          {"CloseFlag", s.CloseFlag}};
}

base::Result<std::shared_ptr<SampleFileWriter>> SampleFileWriter::Open(const std::string& path) {
  // Mode "w" empties an existing file, so samples of an earlier run are lost.
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return base::Errorf("cannot write samples to %s: %s", path, std::strerror(errno));
  // The constructor is private, so std::make_shared could not call it. It runs only with an open
  // file, which lets the destructor close f_ without a null check.
  return std::shared_ptr<SampleFileWriter>(new SampleFileWriter(f));
}

SampleFileWriter::~SampleFileWriter() { std::fclose(f_); }

void SampleFileWriter::ReportSample(quic::Sample sample) {
  // The text is built before the lock is taken, so concurrent reporters wait only for the write
  // and flush.
  const std::string line = SampleJson(sample).dump() + "\n";
  std::lock_guard l(mu_);
  std::fputs(line.c_str(), f_);
  std::fflush(f_);
}

}  // namespace mpq
