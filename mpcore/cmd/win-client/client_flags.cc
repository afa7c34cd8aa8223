/*
 * Ties each command-line option to the field that receives it, with its default and help text. The
 * definitions come first and the parse follows, writing through the pointers handed over here, so
 * both records must stay in place until the parse is done. Names, defaults and help texts also
 * form the usage text, which a test compares with that of Go's flag package. A change to an option
 * therefore needs the same change in tests/cli/options.tsv.
 */
#include "mpcore/cmd/win-client/client_flags.h"

namespace corvane::cmd {

void DefineClientFlags(base::FlagSet& fs, ClientConfig& c, EntryOptions& e, bool profiling) {
  using base::Duration;
  using base::kMillisecond;
  using base::kSecond;
  // Only the path is stored by these two options. RunEntry reads the files after the parse, and
  // only when the path is not empty, and puts their contents into the configuration.
  fs.String("extConfig", &e.ExtConfigPath, "", "JSON format configuration file");
  fs.String("metricConfig", &e.MetricConfigPath, "", "JSON format metric configuration file");
  // The typed literal gives the default its width: int64_t for most integers, uint32_t for
  // jitterDelay and pathIdleTimeout, uint16_t for probePort.
  fs.Int("m", &c.ServiceMode, int64_t{0}, "service mode, 0: public, 1: private");
  // Without -u the field holds "test-uuid", so testing it for an empty string does not show that
  // the option was left out.
  fs.String("u", &c.UUID, "test-uuid", "uuid");
  fs.String("d", &c.DataKey, "", "data key");
  // RunEntry derives IsAssignServer from this field after the parse: it is true exactly when the
  // server is not empty.
  fs.String("c", &c.Server, "", "connecting to <host>");
  fs.Bool("rec", &c.RegisterRecommend, false, "use register recommend access point");
  fs.String("cc", &c.CongestionControl, "bbr", "congestion control algorithm, <bbr, cubic, olia>");
  fs.String("tun", &c.TunBasename, "mp_tun", "TUN interface basename");
  fs.Int("multiTun", &c.TunNum, int64_t{0}, "create multi TUN devices");
  fs.Int("tunRtTable", &c.TunDefaultRouteTable, int64_t{200}, "tun device route table id");
  fs.String("I", &c.AggregatedIfNames, "",
            "aggregated interface with priority, e.g. eth0,eth1 or eth0,eth1:10");
  fs.Bool("disableCrypto", &c.DisableCrypto, false, "disable crypto");
  fs.String("logLevel", &c.LogLevel, "info", "set log level: debug, info, warn");
  fs.Int("n", &c.SessionNum, int64_t{1}, "session number");
  // On by default, as are block-ip, datagram and disable-conn-flow-control. Such a switch is
  // turned off only by the joined form, -keepRetry=false. In "-keepRetry false" the switch stays
  // on, and the word "false" ends the options, so whatever follows it is not read.
  fs.Bool("keepRetry", &c.KeepRetry, true, "keep retry always");
  fs.Int("maxRetryTimes", &c.MaxRetryTimes, int64_t{3}, "max retry times");
  fs.Int("mtu", &c.TunMTU, int64_t{1300}, "set tun device mtu");
  fs.Int("qlen", &c.TunQLEN, int64_t{4096}, "set tun device qlen");
  // The two TCP sizes are text, unlike udp-sndbuf below, so the parse takes any string here and
  // does not check that it is a number.
  fs.String("tcp-sndbuf", &c.TCPSendBufferSize, "", "tcp send buffer size");
  fs.String("tcp-rcvbuf", &c.TCPReceiveBufferSize, "", "tcp receive buffer size");
  fs.Bool("tcp-auto-tuning", &c.TCPModerateReceiveBuffer, false,
          "enable TCP receive buffer auto-tuning");
  fs.Int("cliPort", &c.CLIBaseListenPort, int64_t{8188}, "cli base listen port");
  fs.Int("multiModePort", &c.MultiModeServicePort, int64_t{9198}, "multi mode service port");
  fs.Int("udp-sndbuf", &c.UDPSendBufferSize, int64_t{9000}, "udp send buffer size");
  fs.Int("udp-maxdist", &c.UDPMaxDist, int64_t{8}, "udp max dist");
  fs.Int("udp-timeout", &c.UDPTimeOut, int64_t{10}, "udp timeout");
  // A duration needs a unit, as in Go: "460ms" or "1m30s" is taken and "500" is refused. A plain 0
  // is the one value that may go without.
  fs.Duration("maxRTT", &c.MaxRttThreshold, kMillisecond * 460, "check path when rtt over it");
  fs.Float64("latestCheckFactor", &c.LatestRttFactor, 3.0, "check latest rtt factor");
  fs.Float64("minCheckFactor", &c.MinRttFactor, 20.0, "check min rtt factor");
  fs.Float64("outerGain", &c.OuterCwndGain, 0, "outer cwnd gain");
  fs.Duration("rttSampleInterval", &c.LatestRttSampleInterval, kSecond * 3,
              "latest rtt sample interval");
  fs.Duration("minDelayUntilPathAvailable", &c.MinWaitingWhenPathFailed, kMillisecond * 500,
              "min delay until path available");
  // Kept out of ClientConfig because RunEntry passes it to StartCore as an argument of its own.
  fs.Int("enhancedMode", &e.EnhancedMode, int64_t{0}, "enhanced mode, support mode 1,2,3,4,5,6");
  fs.Bool("V", &e.PrintVersion, false, "print program build version");
  // Duration() is zero, and as in Go the usage text shows no "(default ...)" for a zero value.
  // Giving this option a real default would change the usage text too.
  fs.Duration("tcp-wait-timeout", &c.TCPWaitTimeout, Duration(), "tcp wait timeout");
  fs.Bool("tcpDirect", &c.TCPDirect, false, "tcp direct");
  fs.Bool("udpDirect", &c.UDPDirect, false, "udp direct");
  fs.Bool("dnsDirect", &c.DNSDirect, false, "dns direct");
  fs.String("bindIf", &c.BindIfName, "", "bind interface name, only for direct mode");
  // This value is masked when the configuration is printed, as are those of d, cipherText,
  // signature, socks5Pass, authCode, qdtoken, encryptSign and appSign. A new option that carries a
  // credential needs the same masking, and a place in the list of the test that checks it.
  fs.String("token", &c.Token, "", "token");
  // A plain count of seconds and not a duration, so "5" is right and "5s" is refused.
  // stackUDPTimeout below works the same way.
  fs.Int("reportSessionInterval", &c.ReportSessionInterval, int64_t{3},
         "monitor collect interval, 0 means disable, unit is second");
  fs.String("keyID", &c.KeyID, "", "key id for private mode");
  fs.String("cipherText", &c.CipherText, "", "cipher text for private mode");
  fs.String("signature", &c.Signature, "", "signature for private mode");
  fs.String("gatewayDomain", &c.GatewayDomain, "",
            "gateway domain for private mode to verify server");
  fs.Bool("block-ip", &c.BlockPrivateAddr, true, "block private ip");
  fs.Bool("datagram", &c.EnableDatagram, true, "enable datagram");
  fs.Bool("disablePacing", &c.DisablePacing, false, "disable pacing");
  fs.Bool("disable-conn-flow-control", &c.DisableConnectionFlowControl, true,
          "disable connection flow control");
  fs.Float64("timeReorderingFraction", &c.TimeReorderingFraction, 0, "time reordering fraction");
  fs.Duration("minDelayUntilLost", &c.MinDelayUntilLost, Duration(), "min delay until lost");
  fs.Duration("maxDelayUntilFailed", &c.MaxDelayUntilFailed, Duration(),
              "max delay until path failed");
  fs.Duration("maxRTTDisableAggregation", &c.MaxRttDisableAggregation, Duration(),
              "max RTT disable aggregation");
  // "-regEnv -1" works as two words: an option that takes a value uses up the next argument even
  // when that begins with a dash.
  fs.Int("regEnv", &c.RegEnv, int64_t{0}, "register environment, 0: prod, -1: test");
  // The probe port is a UDP port: a value that does not fit is refused, not cut.
  fs.IntRange("probePort", &c.ProbePort, uint16_t{8888}, 0, 65535, "probe port");
  fs.Bool("metric", &c.EnableMetric, false, "enable general metric");
  fs.Bool("advancedMetric", &c.EnableAdvancedMetric, false, "enable advanced general metric");
  fs.Bool("dumpMetric", &c.DumpMetric, false, "dump metric output");
  fs.Bool("acc", &c.EnableAcc, false, "auto enable acc");
  fs.Bool("socks5", &c.EnableSocks5, false, "enable socks5");
  // The address is filled in whether or not socks5 is on, so EnableSocks5 has to be asked, not
  // whether this is empty.
  fs.String("socks5Addr", &c.Socks5Addr, "127.0.0.1:18080", "socks5 addr");
  fs.String("socks5User", &c.Socks5User, "", "socks5 user");
  fs.String("socks5Pass", &c.Socks5Pass, "", "socks5 pass");
  fs.Duration("minSwitchRTT", &c.MinSwitchRTT, Duration(), "min threshold for fast-switching");
  fs.Float64("switchTolerance", &c.SwitchTolerance, 0, "tolerance for fast-switching");
  fs.Bool("disableAutoSwitch", &c.DisableAutoSwitch, false,
          "disable dynamic switch for fast-switching");
  fs.String("vendor", &c.Vendor, "", "vendor");
  fs.String("sn", &c.SN, "", "sn");
  fs.Bool("enableMpHandshake", &c.EnableMultipathHandshake, false, "enable multipath handshake");
  // Both go to 32-bit fields of the QUIC configuration: a larger value is refused, not cut.
  fs.Uint("jitterDelay", &c.JitterDelay, uint32_t{5}, "jitter delay");
  fs.Bool("enableSinglePathSmoothing", &c.EnableSinglePathSmoothing, false,
          "enable single path smoothing");
  fs.Float64("delayFactor", &c.DelayFactor, 0.125, "smoothed delay factor");
  fs.Uint("pathIdleTimeout", &c.PathIdleTimeout, uint32_t{1},
          "path idle timeout not to join enhanced datagram target delay calculation");
  fs.String("stack", &c.Stack, "system", "stack type, system or gvisor");
  fs.Int("stackUDPTimeout", &c.StackUDPTimeout, int64_t{30}, "stack UDP timeout in seconds");
  fs.Bool("ignorePotentiallyFailed", &c.IgnorePotentiallyFailed, false,
          "ignore potentially failed path");
  fs.Bool("t2acc", &c.T2Acc, false, "t2acc");
  fs.String("t2out", &c.T2Out, "", "specify t2 outbound");
  fs.String("t2app", &c.T2APP, "", "specify t2 app");
  fs.String("t2accIPPrefixBlacklist", &c.T2AccIPPrefixBlacklist, "", "t2acc ip prefix blacklist");
  fs.String("t2accIPPrefixWhitelist", &c.T2AccIPPrefixWhitelist, "", "t2acc ip prefix whitelist");
  fs.String("t2accDomainBlacklist", &c.T2AccDomainBlacklist, "", "t2acc domain blacklist");
  fs.String("t2accDomainWhitelist", &c.T2AccDomainWhitelist, "", "t2acc domain whitelist");
  fs.String("t2accDomainSuffixBlacklist", &c.T2AccDomainSuffixBlacklist, "",
            "t2acc domain suffix blacklist");
  fs.String("t2accDomainSuffixWhitelist", &c.T2AccDomainSuffixWhitelist, "",
            "t2acc domain suffix whitelist");
  fs.Bool("qd", &c.Quindle, false, "enable quindle");
  fs.String("qdgw", &c.QuindleGW, "", "specify the gateway of quindle");
  fs.String("qdtoken", &c.QuindleToken, "", "specify the token of quindle");
  fs.String("authCode", &c.AuthCode, "", "specify the auth code");
  fs.String("appId", &c.AppId, "", "specify the app id for register");
  fs.String("appSign", &c.AppSign, "", "specify the app sign for register");
  fs.Bool("enableQdSch", &c.EnableQdSch, false, "enable qd schedule");
  fs.String("gwId", &c.GwId, "", "gwId for qd schedule");
  fs.String("lineInfoList", &c.LineInfoList, "", "specify line type for qd schedule");
  fs.Bool("enableObfuscated", &c.EnableObfuscated, false, "enable ip obfuscated");
  fs.String("encryptSign", &c.EncryptSign, "", "encryptSign for obfuscated");
  fs.Bool("disableLogFile", &c.DisableLogFile, false, "do not write log to file");
  fs.Bool("ppv2", &c.PPv2, false, "enable PPv2");
  fs.Bool("toa", &c.TOA, false, "enable TOA");
  // Without profiling the option is not defined at all, so "-P 1" is an unknown option and fails
  // the parse. RunEntry asks for it when the environment variable PROFILING is set and not empty.
  if (profiling) {
    fs.Int("P", &c.PprofBasePort, int64_t{6060}, "profiling HTTP server port");
    // Set while defining and not by the parse, so profiling is on even when -P is not given, and
    // the port is then 6060.
    c.EnablePprof = true;
  }
}

}  // namespace corvane::cmd
