// Which controller a path's set-up builds, and what reaches it from the configuration: the
// coupled OLIA group of the session and the option switches of the extended configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/clock.h"
#include "quic/congestion/olia_sender.h"
#include "quic/internal/wire/ack_frame.h"
#include "quic/internal/wire/stream_frame.h"
#include "quic/path.h"
#include "quic/session.h"
#include "quic/test_tools/discard_conn.h"
#include "quic/test_tools/idle_session.h"

namespace quic {
namespace {

// Sets or clears CONGESTION_CONTROL for one test and puts the old value back.
class CongestionEnvOverride {
 public:
  explicit CongestionEnvOverride(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~CongestionEnvOverride() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "CONGESTION_CONTROL";
  std::optional<std::string> old_;
};

// A session nobody answers, configured as given, with path 1 set up beside its path 0.
struct CongestionPathFixture {
  base::ManualClock clock;
  std::shared_ptr<Session> sess;
  std::unique_ptr<Path> path;

  CongestionPathFixture(const std::string& congestionControl, const std::string& extendedConfig) {
    Config c;
    c.CongestionControl = congestionControl;
    c.ExtendedConfig = extendedConfig;
    sess = testing::NewIdleClientSession(std::make_shared<testing::DiscardConn>(), &clock,
                                         PopulateClientConfig(&c));
    path = std::make_unique<Path>(*sess, 1, std::make_shared<testing::DiscardConn>());
    path->Setup();
  }
  // The path goes first: it refers to its session.
  ~CongestionPathFixture() { path.reset(); }
};

TEST(PathCongestionTest, ControllerByConfiguredNameAndEnvironment) {
  const struct {
    const char* configured;
    const char* env;  // none: unset
    const char* infoPrefix;
    size_t oliaSenders;  // path 0 and path 1 when OLIA runs
  } cases[] = {
      {"olia", nullptr, "olia:(", 2},
      {"", "olia", "olia:(", 2},
      // The variable wins over the configuration, but a configured "olia" still builds OLIA,
      // and a ready-made controller runs whatever the name.
      {"olia", "cubic", "olia:(", 2},
      {"cubic", nullptr, "cubic:(", 0},
      {"", nullptr, "bbr:(", 0},
      {"cubic", "bbr", "bbr:(", 0},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.configured) + " / " + (c.env ? c.env : "unset");
    CongestionEnvOverride env(c.env);
    CongestionPathFixture fx(c.configured, "");
    ASSERT_TRUE(fx.sess) << label;
    EXPECT_EQ(fx.path->SentPacketHandler().GetCongestionInfo().rfind(c.infoPrefix, 0), 0u)
        << label << ": " << fx.path->SentPacketHandler().GetCongestionInfo();
    EXPECT_EQ(fx.sess->OliaSenders()->Size(), c.oliaSenders) << label;
  }
}

// The senders in the session's group are the ones the paths' handlers run: a window set in
// the group shows in the path's send gate figure.
TEST(PathCongestionTest, OliaPathsShareTheSessionsGroup) {
  CongestionEnvOverride env(nullptr);
  CongestionPathFixture fx("olia", "");
  ASSERT_TRUE(fx.sess);
  auto& group = *fx.sess->OliaSenders();
  ASSERT_NE(group.Get(0), nullptr);
  ASSERT_NE(group.Get(1), nullptr);
  EXPECT_NE(group.Get(0), group.Get(1));
  group.Get(1)->SetStateForTest(20, 10, 0, 0, 0);
  // 20 packets of 1460 bytes with the default outer gain 1280/1024.
  EXPECT_EQ(fx.path->SentPacketHandler().GetCongestionWindow(), 36500u);
  EXPECT_EQ(fx.path->CongestionWindow(), 36500u);
  // A second session has a group of its own.
  CongestionPathFixture other("olia", "");
  ASSERT_TRUE(other.sess);
  EXPECT_NE(other.sess->OliaSenders(), fx.sess->OliaSenders());
  EXPECT_EQ(other.sess->OliaSenders()->Get(1)->CongestionWindowPackets(), 32u);
}

// Packets of 3000 and 1000 bytes, a second later one of 4000 bytes, acknowledged alone 10 ms
// after: the first two are lost and BBR enters recovery with a window of what was
// acknowledged, but never below its minimum window, which "minCwnd1MSS" lowers to one segment.
protocol::ByteCount WindowInRecoveryAfterLoss(CongestionPathFixture& fx) {
  auto& sph = fx.path->SentPacketHandler();
  auto send = [&](protocol::PacketNumber pn, protocol::ByteCount len) {
    ackhandler::Packet p;
    p.PacketNumber = pn;
    p.Frames.push_back(std::make_shared<wire::StreamFrame>());
    p.Length = len;
    p.EncryptionLevel = protocol::EncryptionForwardSecure;
    EXPECT_FALSE(sph.SentPacket(std::move(p)));
  };
  send(1, 3000);
  send(2, 1000);
  fx.clock.Advance(base::Duration::Seconds(1));
  send(3, 4000);
  fx.clock.Advance(base::Duration::Milliseconds(10));
  wire::AckFrame ack;
  ack.PathID = 1;
  ack.LargestAcked = 3;
  ack.LowestAcked = 3;
  EXPECT_FALSE(sph.ReceivedAck(ack, 1, fx.clock.Now()));
  EXPECT_EQ(sph.GetBytesInFlight(), 0u);
  return sph.GetCongestionWindow();
}

TEST(PathCongestionTest, ExtendedConfigurationReachesThePathsController) {
  const struct {
    const char* name;
    const char* text;
    protocol::ByteCount window;
  } cases[] = {
      {"no text", "", 46720},
      // The 4000 acknowledged bytes, above the one-segment floor.
      {"minCwnd1MSS", R"({"clientConnectionOptions":{"minCwnd1MSS":true}})", 4000},
      {"switched off", R"({"clientConnectionOptions":{"minCwnd1MSS":false}})", 46720},
      // The gateway's side of the file is not the client's.
      {"server side only", R"({"connectionOptions":{"minCwnd1MSS":true}})", 46720},
      {"not JSON: no options, the session goes on", "{minCwnd1MSS", 46720},
  };
  for (const auto& c : cases) {
    CongestionEnvOverride env(nullptr);
    CongestionPathFixture fx("", c.text);
    ASSERT_TRUE(fx.sess) << c.name;
    EXPECT_EQ(WindowInRecoveryAfterLoss(fx), c.window) << c.name;
  }
}

}  // namespace
}  // namespace quic
