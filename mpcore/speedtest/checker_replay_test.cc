// The replay tables: each tests/metrics/replay/*.jsonl drives one checker through the replay
// tool on a manual clock; its output must equal the .expected file beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quic/test_tools/oracle.h"

namespace corvane::speedtest {
namespace {

std::string ReadReplayFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CheckerReplayTest, TablesMatchExpected) {
  const char* bin = std::getenv("CORVANE_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "run through ctest";
  const std::string tool = std::string(bin) + "/bin/metric-replay";
  const std::filesystem::path dir =
      std::filesystem::path(quic::test_tools::SourceDir()) / "tests/metrics/replay";
  int cases = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl") continue;
    ++cases;
    std::filesystem::path expected = e.path();
    expected.replace_extension(".expected");
    quic::test_tools::ProcessOptions o;
    o.input = ReadReplayFile(e.path());
    auto r = quic::test_tools::RunProcess({tool}, o);
    EXPECT_TRUE(r.ok()) << e.path() << ": " << r.err;
    EXPECT_EQ(r.out, ReadReplayFile(expected)) << e.path().filename();
  }
  EXPECT_GE(cases, 8);
}

}  // namespace
}  // namespace corvane::speedtest
