/*
 * Checks how a connection's local options and the tag map received from the peer combine into the
 * values the getters report. A typical case builds a manager, passes tags to SetFromMap as raw
 * bytes, and then reads the getters or the map from GetHelloMap. SetFromMap returns an error
 * object that tests as true when set, so ASSERT_FALSE means the map was accepted. ParamBytes and
 * ParamLE build the tag values, while Client supplies a manager with known idle time and window
 * maximums. Cases that loop make a new manager per entry, so no adopted value leaks into the next
 * one.
 */
#include "quic/internal/handshake/connection_parameters_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log_capture.h"

namespace quic::handshake {
namespace {

using base::Duration;

base::Bytes ParamBytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
// Writes v in little-endian order into exactly n bytes, so ParamLE(30, 4) gives 1E 00 00 00. The i
// < 8 test keeps the shift below 64 bits, and bytes past the eighth are zero.
base::Bytes ParamLE(uint64_t v, size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
  return b;
}

// The window maximums are 6 MiB and 15 MiB, well above the initial receive windows, so a getter
// that mixed up initial and maximum values would be noticed.
std::unique_ptr<ConnectionParametersManager> Client(Duration idle = Duration::Seconds(30)) {
  ConnectionParametersOptions o;
  o.perspective = protocol::PerspectiveClient;
  o.IdleTimeout = idle;
  o.MaxReceiveStreamFlowControlWindow = 6 << 20;
  o.MaxReceiveConnectionFlowControlWindow = 15 << 20;
  return NewConnectionParamatersManager(o);
}

// No SetFromMap call is made here, so the getters must answer from the options and built-in
// defaults alone.
TEST(ConnectionParametersManager, FreshDefaultsAndFallbacks) {
  auto m = Client();
  EXPECT_EQ(m->GetDelayFactor(), 0.125f);
  EXPECT_EQ(m->GetPathIdleTimeout(), 1u);
  EXPECT_EQ(m->GetMaxDelayUntilFailed(), Duration::Milliseconds(460));
  EXPECT_EQ(m->GetMinDelayUntilLost(), Duration::Milliseconds(150));
  EXPECT_EQ(m->GetTimeReorderingFraction(), 1.25);
  EXPECT_EQ(m->GetMinSwitchPathRTT(), Duration::Milliseconds(20));
  EXPECT_EQ(m->GetSwitchPathTolerance(), 1.125);
  EXPECT_EQ(m->GetMaxIncomingStreams(), 65535u);  // the MIDS this side announces
  EXPECT_EQ(m->GetMaxOutgoingStreams(), 65535u);
  EXPECT_EQ(m->GetSendStreamFlowControlWindow(), 0x4000u);
  EXPECT_EQ(m->GetSendConnectionFlowControlWindow(), 0x4000u);
  EXPECT_EQ(m->GetReceiveStreamFlowControlWindow(), 0x8000u);
  EXPECT_EQ(m->GetReceiveConnectionFlowControlWindow(), 0xC000u);
  EXPECT_EQ(m->GetMaxReceiveStreamFlowControlWindow(), 6u << 20);
  EXPECT_EQ(m->GetMaxReceiveConnectionFlowControlWindow(), 15u << 20);
  EXPECT_TRUE(m->AutoSwitch());
  EXPECT_EQ(m->GetSchedulerRunMode(), 0);
  EXPECT_EQ(m->GetCheckPathConfiguration().MaxRttThreshold, Duration::Milliseconds(460));

  // Negative settings count as unset: -1 and -2 must give the same 0.125 and 1.125 as the manager
  // above, which left both fields alone.
  ConnectionParametersOptions o;
  o.DelayFactor = -1;
  o.FastSwitchingConfig.SwitchTolerance = -2;
  auto n = NewConnectionParamatersManager(o);
  EXPECT_EQ(n->GetDelayFactor(), 0.125f);
  EXPECT_EQ(n->GetSwitchPathTolerance(), 1.125);
}

TEST(ConnectionParametersManager, HelloMap) {
  // The idle time of 30.9 s is not a whole number of seconds, and ICSL carries whole seconds, so
  // the expected value of 30 shows that the fraction is dropped and not rounded up to 31.
  auto m = Client(Duration::Milliseconds(30900));
  auto map = m->GetHelloMap();
  ASSERT_TRUE(map.ok());
  // The exact size matters as well as the entries: an extra tag in the hello would fail here.
  EXPECT_EQ(map->size(), 5u);
  EXPECT_EQ(map->at(MakeTag("ICSL")), ParamLE(30, 4));
  EXPECT_EQ(map->at(MakeTag("MIDS")), ParamLE(65535, 4));
  EXPECT_EQ(map->at(MakeTag("MSPC")), ParamLE(65535, 4));
  EXPECT_EQ(map->at(MakeTag("CFCW")), ParamLE(0xC000, 4));
  EXPECT_EQ(map->at(MakeTag("SFCW")), ParamLE(0x8000, 4));
}

TEST(ConnectionParametersManager, LimitsAndLifetimeTakeTheMinimum) {
  struct Case {
    uint32_t icsl;
    Duration want;
  };
  // The two cases put the peer's ICSL on either side of the local 30 s. With 10 the peer's value
  // wins, and with 60 the local limit stays.
  for (Case c : {Case{10, Duration::Seconds(10)}, Case{60, Duration::Seconds(30)}}) {
    auto m = Client();
    ASSERT_FALSE(m->SetFromMap({{MakeTag("MSPC"), ParamLE(100000, 4)},
                                {MakeTag("MIDS"), ParamLE(7, 4)},
                                {MakeTag("ICSL"), ParamLE(c.icsl, 4)}}));
    EXPECT_EQ(m->GetIdleConnectionStateLifetime(), c.want);
    EXPECT_EQ(m->GetMaxOutgoingStreams(), 7u);
    // The peer offered 100000 streams, but the hello still announces 65535, so a received MSPC
    // cannot raise the announced number above the local cap.
    EXPECT_EQ(m->GetHelloMap()->at(MakeTag("MSPC")), ParamLE(65535, 4));
  }
}

// A test gateway may announce a lower stream limit; the client then opens at most that many.
TEST(ConnectionParametersManager, AnnouncedStreamLimitBecomesThePeersOutgoingLimit) {
  ConnectionParametersOptions so;
  so.perspective = protocol::PerspectiveServer;
  so.MaxIncomingDynamicStreams = 3;
  auto server = NewConnectionParamatersManager(so);
  auto hello = server->GetHelloMap();
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->at(MakeTag("MIDS")), ParamLE(3, 4));
  auto client = Client();
  // The server's hello map goes in unchanged, which also checks that the encoding GetHelloMap
  // produces is one SetFromMap accepts.
  ASSERT_FALSE(client->SetFromMap(*hello));
  EXPECT_EQ(client->GetMaxOutgoingStreams(), 3u);
  EXPECT_EQ(server->GetMaxIncomingStreams(), 3u);  // and this side accepts no more than that
}

TEST(ConnectionParametersManager, Modes) {
  struct Case {
    const char* text;
    bool ok;
    SchRunningMode want;
  };
  // A refused text must leave the mode at 0. "LowRTTFirst" is refused as input even though
  // SchRunningModeString prints it for mode 0, and an unknown number such as 7 prints as that name
  // too.
  for (Case c : {Case{"Bonding", false, 0}, Case{"LowRTTFirst", false, 0},
                 Case{"Bonding-PriorityBased", true, 200}, Case{"ECF", true, 2},
                 Case{"FastSwitching-CheckLatestRTT", true, 100}, Case{"redundant", false, 0}}) {
    auto m = Client();
    base::Error e = m->SetFromMap({{MakeTag("MODE"), ParamBytes(c.text)}});
    EXPECT_EQ(!e, c.ok) << c.text;
    if (e) {
      EXPECT_EQ(e.Text(), "InvalidCryptoMessageParameter: invalid mode");
    }
    EXPECT_EQ(m->GetSchedulerRunMode(), c.want) << c.text;
  }
  EXPECT_EQ(SchRunningModeString(0), "LowRTTFirst");
  EXPECT_EQ(SchRunningModeString(7), "LowRTTFirst");
  EXPECT_EQ(SchRunningModeString(201), "FastSwitching-PriorityBased");
}

TEST(ConnectionParametersManager, SwitchesNeedTheExactText) {
  auto m = Client();
  // Text that does not match exactly is no error; the switch just stays off. "disablereinject"
  // differs in case and the SPS value ends in a space, so both are ignored while the rest of the
  // map is adopted.
  ASSERT_FALSE(m->SetFromMap({{MakeTag("NCFC"), ParamBytes("true")},
                              {MakeTag("PCNG"), ParamBytes("DisablePacing")},
                              {MakeTag("RJET"), ParamBytes("disablereinject")},
                              {MakeTag("EDG"), ParamBytes("EnableEnhancedDatagram")},
                              {MakeTag("SPS"), ParamBytes("EnableSinglePathSmoothing ")},
                              {MakeTag("IPF"), ParamBytes("IgnorePotentiallyFailed")},
                              {MakeTag("EDR"), ParamBytes("EnableDatagramRetransmit")}}));
  EXPECT_FALSE(m->DisableConnectionFlowControl());
  EXPECT_TRUE(m->DisablePacing());
  EXPECT_FALSE(m->DisableReinject());
  EXPECT_TRUE(m->EnableEnhancedDatagram());
  EXPECT_FALSE(m->EnableSinglePathSmoothing());
  EXPECT_TRUE(m->IgnorePotentiallyFailed());
  EXPECT_TRUE(m->EnableDatagramRetransmit());
}

TEST(ConnectionParametersManager, RenegotiationKeepsEarlierAdoptions) {
  auto m = Client();
  // A six-byte value is accepted for this window, and this first adoption is what turns the next
  // SFCW into a renegotiation.
  ASSERT_FALSE(m->SetFromMap({{MakeTag("SFCW"), ParamLE(100000, 6)}}));
  EXPECT_EQ(m->GetSendStreamFlowControlWindow(), 100000u);
  base::Error e = m->SetFromMap({{MakeTag("MSPC"), ParamLE(9, 4)},
                                 {MakeTag("ICSL"), ParamLE(5, 4)},
                                 {MakeTag("SFCW"), ParamLE(1, 4)},
                                 {MakeTag("SDK"), ParamBytes("v9")}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "InvalidCryptoMessageParameter: renegotiation of flow control parameters not "
            "supported");
  // A failing map is not rolled back. ICSL was handled before the SFCW error and stays at 5 s,
  // whereas SDK comes after it and is never reached, so the client version remains empty.
  EXPECT_EQ(m->GetIdleConnectionStateLifetime(), Duration::Seconds(5));
  EXPECT_EQ(m->GetSendStreamFlowControlWindow(), 100000u);
  EXPECT_EQ(m->GetClientVersion(), "");
}

TEST(ConnectionParametersManager, MalformedValues) {
  // Each entry has one defect: a wrong length (3 bytes for SFCW, none for MSPC, 7 for JTD, 4 for
  // MDLY), text that is not a finite number, trailing characters after a number, or broken JSON in
  // FSWC. All must give the same error text and code.
  std::vector<TagMap> bad = {
      {{MakeTag("SFCW"), ParamLE(1, 3)}}, {{MakeTag("MSPC"), {}}},
      {{MakeTag("JTD"), ParamLE(5, 7)}},  {{MakeTag("MDLY"), ParamLE(5, 4)}},
      {{MakeTag("DAF"), ParamBytes("x")}},    {{MakeTag("DAF"), ParamBytes("+Inf")}},
      {{MakeTag("DAF"), ParamBytes("NaN")}},  {{MakeTag("FRCT"), ParamBytes("1.25x")}},
      {{MakeTag("FRCT"), ParamBytes("inf")}}, {{MakeTag("FSWC"), ParamBytes("not json")}},
  };
  for (const auto& tags : bad) {
    auto m = Client();
    base::Error e = m->SetFromMap(tags);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "InvalidCryptoMessageParameter: malformed Tag value");
    EXPECT_EQ(e.Code(), 34u);
  }
}

TEST(ConnectionParametersManager, NumbersAndTexts) {
  auto m = Client();
  // JTD is sent as eight bytes but only its low 32 bits survive, so 0x100000005 reads back as 5.
  // MDLF and MDLY count nanoseconds: 1000000000 becomes 1 s and 2000000 becomes 2 ms.
  ASSERT_FALSE(m->SetFromMap({{MakeTag("DAF"), ParamBytes("0.5")},
                              {MakeTag("JTD"), ParamLE(0x100000005ULL, 8)},
                              {MakeTag("PIT"), ParamLE(9, 8)},
                              {MakeTag("MDLF"), ParamLE(1000000000, 8)},
                              {MakeTag("MDLY"), ParamLE(2000000, 8)},
                              {MakeTag("FRCT"), ParamBytes("2.5")},
                              {MakeTag("CONG"), ParamBytes("olia")},
                              {MakeTag("SDK"), ParamBytes("1.2.3")}}));
  EXPECT_EQ(m->GetDelayFactor(), 0.5f);
  EXPECT_EQ(m->GetJitterDelay(), 5u);
  EXPECT_EQ(m->GetPathIdleTimeout(), 9u);
  EXPECT_EQ(m->GetMaxDelayUntilFailed(), Duration::Seconds(1));
  EXPECT_EQ(m->GetMinDelayUntilLost(), Duration::Milliseconds(2));
  EXPECT_EQ(m->GetTimeReorderingFraction(), 2.5);
  EXPECT_EQ(m->GetCongestionRunMode(), "olia");
  EXPECT_EQ(m->GetClientVersion(), "1.2.3");
}

TEST(ConnectionParametersManager, JsonTags) {
  // Capture has to start before SetFromMap runs, because the logged line is the only sign that the
  // bad CPTH was noticed.
  base::LogCapture log(base::LogLevel::kError);
  auto m = Client();
  // A CPTH that is not JSON is logged; the rest is still adopted.
  ASSERT_FALSE(m->SetFromMap({{MakeTag("CPTH"), ParamBytes("{oops")}, {MakeTag("SDK"), ParamBytes("x")}}));
  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  // The value is logged as decimal bytes, here those of "{oops". Finding the prefix at position 0
  // leaves the parser's own wording after "err: " unchecked.
  EXPECT_EQ(lines[0].rfind("unmarshal value [123 111 111 112 115] err: ", 0), 0u) << lines[0];
  EXPECT_EQ(m->GetClientVersion(), "x");

  // Both JSON forms give durations in nanoseconds, so 7 is 7 ns and 30000000 is 30 ms.
  ASSERT_FALSE(m->SetFromMap(
      {{MakeTag("CPTH"), ParamBytes(R"({"loss_rate":0.5,"max_rtt_threshold":7})")},
       {MakeTag("FSWC"), ParamBytes(R"({"MinSwitchRTT":30000000,"DisableAutoSwitch":true})")}}));
  auto c = m->GetCheckPathConfiguration();
  EXPECT_EQ(c.LossRate, 0.5);
  EXPECT_EQ(c.MaxRttThreshold, Duration::Nanoseconds(7));
  EXPECT_EQ(c.MinRttFactor, 15);  // absent keys keep their values
  EXPECT_EQ(m->GetMinSwitchPathRTT(), Duration::Milliseconds(30));
  EXPECT_FALSE(m->AutoSwitch());
}

TEST(ConnectionParametersManager, TruncationOnlyOnServers) {
  auto client = Client();
  // A client accepts the tag without error but does not act on it. A server given the same four
  // zero bytes turns truncation on, and it refuses a two-byte value.
  ASSERT_FALSE(client->SetFromMap({{MakeTag("TCID"), ParamLE(0, 4)}}));
  EXPECT_FALSE(client->TruncateConnectionID());
  ConnectionParametersOptions o;
  o.perspective = protocol::PerspectiveServer;
  auto server = NewConnectionParamatersManager(o);
  ASSERT_FALSE(server->SetFromMap({{MakeTag("TCID"), ParamLE(0, 4)}}));
  EXPECT_TRUE(server->TruncateConnectionID());
  EXPECT_TRUE(server->SetFromMap({{MakeTag("TCID"), ParamLE(0, 2)}}));
}

}  // namespace
}  // namespace quic::handshake
