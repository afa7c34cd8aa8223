// Two paths of one connection behind one bottleneck with a single-path connection of the same
// controller beside them. Coupled OLIA paths should take about one fair share together (half);
// uncoupled senders take about two of three. The runs are on the simulator's virtual clock, so
// the figures are the same on every machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/lrsim/simulation.h"

namespace lrsim {
namespace {

nlohmann::json RunSharedBottleneckPair(const std::string& cc) {
  SimConfig cfg;
  cfg.cc = cc;
  cfg.competitor = cc;
  cfg.shared_bottleneck = true;
  cfg.paths = {{20, 40, 0}, {20, 40, 0}};
  cfg.queue_pkts = 100;
  cfg.seconds = 120;
  cfg.seed = 1;
  nlohmann::json out = nlohmann::json::parse(RunSimulation(cfg));
  std::printf("%s: share %.4f, goodput %.4f Mbit/s against %.4f Mbit/s\n", cc.c_str(),
              out["share"].get<double>(), out["goodput_mbps"].get<double>(),
              out["competitor"]["goodput_mbps"].get<double>());
  return out;
}

TEST(SharedBottleneckTest, CoupledOliaTakesAboutOneShareUncoupledTakesMore) {
  nlohmann::json olia = RunSharedBottleneckPair("olia");
  nlohmann::json cubic = RunSharedBottleneckPair("cubic");
  for (const auto* run : {&olia, &cubic}) {
    EXPECT_EQ((*run)["invariant_violations"], 0) << run->dump();
    EXPECT_TRUE((*run)["all_data_delivered"].get<bool>()) << run->dump();
    // Both connections together never get more than the bottleneck carries.
    double sum =
        (*run)["goodput_mbps"].get<double>() + (*run)["competitor"]["goodput_mbps"].get<double>();
    EXPECT_LE(sum, 20.0) << run->dump();
    EXPECT_GT(sum, 15.0) << run->dump();
  }
  // Nearer one share (1/2) than two shares of three (2/3), and below what uncoupled paths take.
  EXPECT_LT(olia["share"].get<double>(), 7.0 / 12) << olia.dump();
  EXPECT_GT(olia["share"].get<double>(), 0.4) << olia.dump();
  EXPECT_GT(cubic["share"].get<double>(), 7.0 / 12) << cubic.dump();
}

}  // namespace
}  // namespace lrsim
