/*
 * Runs whole command lines through ParseArgs and checks either the resulting per-direction
 * settings or the exact refusal text.
 */
#include "tools/linkem/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linkem {
namespace {

// Puts the two required options first, so a row lists only what it is about.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:1", "--target", "127.0.0.1:2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ParseArgsTest, LaterOptionsOverrideAndOutagesAddUp) {
  struct Case {
    std::vector<std::string> more;
    double upLoss, downLoss;
    size_t upOutages, downOutages;
  };
  // In the third row the two plain outages count for both directions and --up-outage for one,
  // giving 3 up and 2 down. The last row uses a single dash and joins the value with an equals
  // sign.
  const Case cases[] = {
      {{"--loss", "0.1", "--up-loss", "0.2"}, 0.2, 0.1, 0, 0},
      {{"--up-loss", "0.2", "--loss", "0.1"}, 0.1, 0.1, 0, 0},
      {{"--outage", "1s-2s", "--up-outage", "3s-4s", "--outage", "5s-6s"}, 0, 0, 3, 2},
      {{"-down-loss=0.3"}, 0, 0.3, 0, 0},
  };
  for (const Case& c : cases) {
    auto cfg = ParseArgs(With(c.more));
    ASSERT_TRUE(cfg.ok()) << c.more[0] << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->up.loss, c.upLoss) << c.more[0];
    EXPECT_EQ(cfg->down.loss, c.downLoss) << c.more[0];
    EXPECT_EQ(cfg->up.outages.size(), c.upOutages) << c.more[0];
    EXPECT_EQ(cfg->down.outages.size(), c.downOutages) << c.more[0];
  }
}

TEST(ParseArgsTest, Refusals) {
  // The last two rows skip With() because they test the required addresses themselves. A bad
  // --up-ge is reported without its prefix.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {With({"--loss", "2"}), "bad value \"2\" for --loss"},
      {With({"--up-ge", "0.1:0.2:0"}), "bad value \"0.1:0.2:0\" for --ge"},
      {With({"--seed", "1.5"}), "bad value \"1.5\" for --seed"},
      {With({"--frob", "1"}), "flag provided but not defined: -frob"},
      {With({"--loss"}), "flag needs an argument: -loss"},
      {With({"extra"}), "unexpected argument \"extra\""},
      {{"--listen", "127.0.0.1:1"}, "--listen and --target are required"},
      {{"--listen", "127.0.0.1:1", "--target", ":2"}, "--target needs an IP address"},
  };
  for (const auto& [args, want] : cases) {
    auto cfg = ParseArgs(args);
    ASSERT_FALSE(cfg.ok()) << want;
    EXPECT_EQ(cfg.error().Text(), want);
  }
}

}  // namespace
}  // namespace linkem
