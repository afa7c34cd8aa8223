// The client tool's sample receiver: each statistics sample the sessions report becomes one
// JSON line in a file, with the record's field names as keys.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quic/stats_sample.h"

namespace mpq {

// One JSON object for a sample: path IDs as decimal keys, addresses as "ip:port", the loss
// ratio as the shortest decimal that reads back as the same 32-bit float.
nlohmann::json SampleJson(const quic::Sample& s);

class SampleFileWriter final : public quic::SampleHandler {
 public:
  static base::Result<std::shared_ptr<SampleFileWriter>> Open(const std::string& path);
  ~SampleFileWriter() override;
  // A line per sample, flushed at once, so a reader sees every sample of a live session.
  void ReportSample(quic::Sample sample) override;

 private:
  explicit SampleFileWriter(FILE* f) : f_(f) {}
  std::mutex mu_;
  FILE* f_;
};

}  // namespace mpq
