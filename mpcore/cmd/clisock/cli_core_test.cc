/*
 * Drives the process adapter through ClientCliReply, publishing and clearing slots between
 * commands and checking that each reply follows. The slots are shared by the whole process, so the
 * test empties them first and clears the ones it filled before it ends.
 */
#include "mpcore/cmd/clisock/cli_core.h"

#include <gtest/gtest.h>

#include "mpcore/accstart/core_slots.h"
#include "mpcore/cmd/clisock/cli_dispatch.h"
#include "mpcore/speedtest/metric_config.h"

namespace corvane::clisock {
namespace {

// The process adapter reads the slots at every command: an Instance or a launch configuration
// published later is seen by the next command.
TEST(ProcessCliCore, ReadsTheSlotsAtEachCommand) {
  auto core = NewProcessCliCore();
  EXPECT_EQ(core->ProfilingPort(), 6061);
  accstart::SetCurrentInstance(nullptr);
  accstart::SetCurrentMetricServer(nullptr);
  accstart::SetLaunchConfig(nullptr);
  EXPECT_EQ(ClientCliReply(*core, "showConfig"), "{\"ready\": false, \"GatewayList\": \"\"}");

  auto cfg = std::make_shared<cmd::ClientConfig>();
  cfg->Server = "10.0.0.1:443,10.0.0.2:443";
  accstart::SetLaunchConfig(cfg);
  EXPECT_EQ(ClientCliReply(*core, "showConfig"),
            "{\"ready\": false, \"GatewayList\": \"10.0.0.1:443,10.0.0.2:443\"}");
  EXPECT_EQ(ClientCliReply(*core, "stopSession"), "no instance created\n");
  EXPECT_EQ(ClientCliReply(*core, "dumpMetricCfg"), speedtest::GetMetricConfig());

  // A real Instance that was never started.
  auto inst = std::make_shared<core::Instance>(core::Config{}, nullptr);
  accstart::SetCurrentInstance(inst);
  // These replies must equal a direct call on the Instance, which shows that the wrapper passes
  // kind and filter through unchanged.
  EXPECT_EQ(ClientCliReply(*core, "showConfig"), inst->ShowConfig());
  EXPECT_EQ(ClientCliReply(*core, "dumpRules"), inst->DumpRules());
  EXPECT_EQ(ClientCliReply(*core, "dumpCIDs"), inst->Dump("CID", ""));
  EXPECT_EQ(ClientCliReply(*core, "dumpPathStats 1"), inst->Dump("path", "1"));
  const std::string stop = ClientCliReply(*core, "stopSession");
  // The exact text of Stop on an unstarted Instance is left open; only the line end and that the
  // Instance was reached are checked.
  EXPECT_FALSE(stop.empty());
  EXPECT_EQ(stop.back(), '\n');
  EXPECT_NE(stop, "no instance created\n");
  accstart::SetCurrentInstance(nullptr);
  accstart::SetLaunchConfig(nullptr);
  EXPECT_EQ(ClientCliReply(*core, "stopSession"), "no instance created\n");
  // The metric service slot is still null, so a metric command answers with nothing.
  EXPECT_EQ(ClientCliReply(*core, "setProbeAddr a"), "");
}

}  // namespace
}  // namespace corvane::clisock
