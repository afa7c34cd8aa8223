/*
 * Checks the parts of the core start that can run without a controller: priority detection, the
 * mode table, the gateway address forms and PrepareCore with a token already set. Expected errors
 * are compared by their text, so rewording a message in the code breaks these tests. StartCore and
 * doRegister are not called, so no service thread starts and nothing registers.
 */
#include "mpcore/service/core_start.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace corvane::service {
namespace {

// In the last row the empty item is skipped and "eth1:" counts as 64, which differs from 5.
TEST(IsEnablePathPriority, Cases) {
  struct Case {
    const char* ifNames;
    bool want;
  } cases[] = {
      {"", false},
      {"eth0:10,eth1:10", false},
      {"eth0,eth1:10", true},         // 64 against 10
      {"eth0:0,eth1:5", false},       // a 0 sets no reference
      {"eth0:10:x,eth1:20", false},   // the three-part item is skipped
      {"eth0:x,eth1:5,eth2:5", false},  // a bad number counts as 0
      {"eth0:99999,eth1:32767", false},  // clamped to the int16 bound: equal
      {"eth0:5,,eth1:", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isEnablePathPriority(c.ifNames), c.want) << c.ifNames;
}

// Modes 0, -3 and 7 share the default branch. Each row starts from a fresh configuration, so an
// expected SchMode of 0 in that branch is the untouched initial value, while in mode 4 it is
// assigned.
TEST(ParseEnhancedMode, Table) {
  struct Case {
    int64_t mode;
    bool priority;
    int64_t schMode;
    bool checkLatestRTT, enhancedDatagram;
    const char* error;
  } cases[] = {
      {0, false, 0, false, true, nullptr},   {0, true, 200, false, true, nullptr},
      {-3, false, 0, false, true, nullptr},  {-3, true, 200, false, true, nullptr},
      {7, false, 0, false, true, nullptr},   {7, true, 200, false, true, nullptr},
      {1, false, 255, false, false, nullptr}, {1, true, 255, false, false, nullptr},
      {2, false, 3, false, false, nullptr},
      {2, true, 0, false, false, "enhancedMode 2 does not support priority-based schedule"},
      {3, false, 5, false, false, nullptr},
      {3, true, 0, false, false, "enhancedMode 3 does not support priority-based schedule"},
      {4, false, 0, true, true, nullptr},    {4, true, 200, true, true, nullptr},
      {5, false, 6, false, false, nullptr},  {5, true, 201, false, false, nullptr},
      {6, false, 6, true, false, nullptr},   {6, true, 201, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " priority " << c.priority);
    cmd::ClientConfig cfg;
    // The first text gives 64 against 10 and turns priority on; the second gives two equal tens.
    cfg.AggregatedIfNames = c.priority ? "eth0,eth1:10" : "eth0:10,eth1:10";
    base::Error e = parseEnhancedMode(cfg, c.mode);
    // Checked before the error branch because the flag is set even when the mode is refused.
    EXPECT_EQ(cfg.EnablePrioritySched, c.priority);
    if (c.error) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Text(), c.error);
      // Refused rows stop here, so their schMode and flag columns are fillers that nothing
      // compares.
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(cfg.SchMode, c.schMode);
    EXPECT_EQ(cfg.CheckLatestRTT, c.checkLatestRTT);
    EXPECT_EQ(cfg.EnableEnhancedDatagram, c.enhancedDatagram);
  }
}

// With a token nothing registers: the checks alone decide, and the start log masks every
// credential.
TEST(PrepareCore, ChecksAndMaskedLog) {
  struct Case {
    const char* cc;
    int64_t mode;
    const char* ifNames;
    const char* error;
  } cases[] = {
      {"", 0, "", nullptr},
      {"bbr", 0, "", nullptr},
      {"bbr-normal", 0, "", nullptr},
      {"BBR", 0, "", "invalid congestion control algorithm: BBR"},
      {"reno", 0, "", "invalid congestion control algorithm: reno"},
      {"", 2, "eth0,eth1:10",
       "parse enhanced mode failed: enhancedMode 2 does not support priority-based schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cc);
    // Must exist before PrepareCore runs, so that the messages logged there are captured.
    base::LogCapture capture;
    cmd::ClientConfig cfg;
    // The three credentials share the word SECRET, so one search per message covers them all.
    cfg.Token = "tok-SECRET-77";
    cfg.AppSign = "sign-SECRET-77";
    cfg.Socks5Pass = "pass-SECRET-77";
    // A non-empty Server is what makes IsAssignServer true below.
    cfg.Server = "127.0.0.1:4433";
    cfg.CongestionControl = c.cc;
    cfg.AggregatedIfNames = c.ifNames;
    base::Error e = PrepareCore(cfg, c.mode);
    if (c.error) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Text(), c.error);
    } else {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_TRUE(cfg.EnableMp);
      EXPECT_TRUE(cfg.IsAssignServer);
      EXPECT_FALSE(cfg.Version.empty());
    }
    bool sawStart = false;
    for (const std::string& m : capture.Messages()) {
      // Runs for the failing rows too, so the error messages are also searched for credentials.
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
      sawStart |= m.rfind("[StartCore] Start client instance with config {", 0) == 0;
    }
    // The start line is logged after the last check, so it must appear exactly when no error is
    // expected.
    EXPECT_EQ(sawStart, c.error == nullptr);
  }
}

// Walks through the forms in turn with numeric addresses, which need no name lookup. Resetting cfg
// between forms keeps a Server from an earlier step out of the next result.
TEST(ConfigureServerAddress, Forms) {
  register_::Access a;
  cmd::ClientConfig cfg;
  base::Error e = configureServerAddress(cfg, a, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "no available server");

  register_::AccessInfo p1, p2, empty;
  p1.PublicAddr = "127.0.0.5:443";
  p1.LineType = 2;
  p1.Weight = 2.7;
  p2.PublicAddr = "127.0.0.6:8443";
  // The empty entry in the middle shows that the joined form skips it without leaving a double
  // comma.
  a.PublicInfos = {p1, empty, p2};
  cfg = {};
  ASSERT_FALSE(configureServerAddress(cfg, a, true));
  EXPECT_EQ(cfg.Server, "127.0.0.5:443,127.0.0.6:8443,");
  cfg = {};
  ASSERT_FALSE(configureServerAddress(cfg, a, false));
  EXPECT_EQ(cfg.Server, "127.0.0.5:443");

  cfg = {};
  cfg.EnableQdSch = true;
  // The empty entry is left out because this form refuses an address without a port instead of
  // skipping it.
  a.PublicInfos = {p1, p2};
  cfg.LineInfoList = R"([{"linkType":1,"linkName":"wan","lineType":3}])";
  ASSERT_FALSE(configureServerAddress(cfg, a, false));
  ASSERT_EQ(cfg.RemoteAddrList.size(), 2u);
  EXPECT_EQ(cfg.RemoteAddrList[0].IP, "127.0.0.5");
  EXPECT_EQ(cfg.RemoteAddrList[0].Port, 443);
  EXPECT_EQ(cfg.RemoteAddrList[0].LineType, 2);
  EXPECT_EQ(cfg.RemoteAddrList[0].Weight, 2);
  ASSERT_EQ(cfg.LinkLineInfoList.size(), 1u);
  EXPECT_EQ(cfg.LinkLineInfoList[0].LinkName, "wan");
  EXPECT_TRUE(cfg.Server.empty());

  // Valid JSON but an object, not an array. cfg still has EnableQdSch on from above, so the line
  // list is parsed again; only the message prefix is compared.
  cfg.LineInfoList = "{}";
  e = configureServerAddress(cfg, a, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("parse line info list failed: ", 0), 0u) << e.Text();
  a.PublicInfos = {empty};
  p1.PublicAddr = "nohost";
  a.PublicInfos = {p1};
  // LineInfoList still holds "{}", yet the address error is the one returned, because addresses
  // are checked before the line list.
  e = configureServerAddress(cfg, a, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "invalid public addr format: nohost");
}

}  // namespace
}  // namespace corvane::service
