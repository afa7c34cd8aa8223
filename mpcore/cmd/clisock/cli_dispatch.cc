/*
 * Answers the command socket: a handler reads one line, strips its line feed, passes it to the
 * client or gateway reply function, writes the text that comes back and closes the connection. The
 * reply functions split the line at the first blank and compare the word with a fixed chain of
 * commands; they touch no socket, so they can be called directly. Two conventions hold throughout:
 * an empty reply means nothing is written, and a received line goes through CliLogged before it is
 * logged.
 */
#include "mpcore/cmd/clisock/cli_dispatch.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "mpcore/cmd/clisock/metric_event_json.h"
#include "mpcore/utils/mem_stats.h"
#include "mpcore/utils/pprof_server.h"

namespace corvane::clisock {
namespace {

constexpr std::string_view kSetAccMetric = "setAccMetric";

// What a log line may show of a line or word: the argument of setAccMetric carries the SOCKS5
// password, so anything that starts with that word (a tab instead of the blank, a carriage
// return after it) is logged as the word alone.
std::string CliLogged(const std::string& text) {
  if (text.compare(0, kSetAccMetric.size(), kSetAccMetric) == 0) return std::string(kSetAccMetric);
  return text;
}

// `s` as the inside of a JSON string, whatever bytes it holds.
std::string CliJSONEscaped(const std::string& s) {
  // The replace handler turns invalid UTF-8 into U+FFFD where the default would throw. dump adds
  // the two quotes that substr removes, so the length is at least 2 and the subtraction cannot
  // wrap.
  std::string q = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return q.substr(1, q.size() - 2);
}

// Empty pieces are kept: a;b; gives a, b and an empty text, and an empty argument gives one empty
// text, never an empty list.
std::vector<std::string> CliSplitProbeAddrs(const std::string& arg) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t semi = arg.find(';', start);
    out.push_back(arg.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

// Shared path of the two event commands: decode into a fresh Event, and send it only if decoding
// gave no error.
template <class Event, class Decode, class Send>
std::string CliMetricEvent(speedtest::MetricServer* m, const std::string& arg, Decode decode,
                           Send send) {
  if (!m || arg.empty()) return "";
  Event e;
  if (base::Error err = decode(arg, e)) {
    return base::Sprintf("unknown metric event %s, err: %v\n", arg, err);
  }
  send(*m, e);
  return "OK\n";
}

// A hexadecimal connection ID; an empty text is 0 (every session).
bool CliParseCID(const std::string& s, uint64_t& id) {
  id = 0;
  if (s.empty()) return true;
  // Sixteen digits of 4 bits fill the 64-bit ID exactly; one more would shift the top digit out.
  if (s.size() > 16) return false;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return false;
    // For 1f, id goes 0, 1, 31. On a bad digit it keeps the part read so far, so callers must use
    // it only on true.
    id = id << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

void CliSplit(const std::string& line, std::string& word, std::string& arg) {
  // Only the first blank splits, so an argument may itself contain blanks.
  const size_t sp = line.find(' ');
  word = line.substr(0, sp);
  arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

std::string CliTrimmed(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// `line` is the command the reply answers: a reply to setAccMetric may echo its argument, so a
// failed write logs only its size.
void CliWriteReply(base::net::Conn& c, const std::string& line, const std::string& reply,
                   const CliLimits& limits) {
  if (reply.empty()) return;
  // Set after the command has run, so a slow command does not use up the write time.
  c.SetWriteDeadline(base::SystemClock().Now() + limits.writeTimeout);
  if (base::Error err =
          c.Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()))) {
    // The two differ just when something follows the word setAccMetric.
    if (CliLogged(line) != line) {
      LOG_ERROR("write %v to client err: %v",
                base::Sprintf("(%s reply of %d bytes)", kSetAccMetric, reply.size()), err);
    } else {
      LOG_ERROR("write %v to client err: %v", reply, err);
    }
  }
}

}  // namespace

base::Result<std::string> ReadCliLine(base::net::Conn& c, const CliLimits& limits) {
  // One deadline for the whole line, set before the loop; blocks that trickle in do not extend it.
  c.SetReadDeadline(base::SystemClock().Now() + limits.readTimeout);
  std::string line;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (n.error().IsEOF()) return line;
      return n.error();
    }
    const size_t before = line.size();
    line.append(reinterpret_cast<const char*>(buf), *n);
    // Earlier bytes hold no line feed, so the search starts at the new block.
    const size_t lf = line.find('\n', before);
    if (lf != std::string::npos) {
      line.resize(lf + 1);
      // lf is the line's length without the line feed: with the default limit 65536 bytes pass and
      // 65537 do not.
      if (lf > limits.maxLine) break;
      return line;
    }
    // Checked after each block, so line never grows past maxLine by more than one block.
    if (line.size() > limits.maxLine) break;
  }
  return base::Error::New(base::Sprintf("line longer than %d bytes", limits.maxLine));
}

std::string ClientCliReply(CliCore& core, const std::string& line) {
  std::string word, arg;
  CliSplit(line, word, arg);
  LOG_INFO("recv msg %v", CliLogged(line));

  if (word == "dumpCIDs" || word == "dumpPathStats" || word == "dumpStreamStats") {
    auto inst = core.Instance();
    if (!inst) return "";
    const char* kind = word == "dumpCIDs" ? "CID" : word == "dumpPathStats" ? "path" : "stream";
    return inst->Dump(kind, arg);
  }
  if (word == "dumpRules") {
    auto inst = core.Instance();
    return inst ? inst->DumpRules() : "";
  }
  if (word == "showConfig") {
    auto inst = core.Instance();
    if (inst) return inst->ShowConfig();
    return base::Sprintf("{\"ready\": false, \"GatewayList\": \"%s\"}",
                         CliJSONEscaped(core.GatewayList()));
  }
  if (word == "stopSession") {
    auto inst = core.Instance();
    if (!inst) return "no instance created\n";
    base::Error err = inst->Stop();
    return err ? base::Sprintf("%v\n", err) : "ok\n";
  }
  if (word == "memStats") return utils::MemStatsText();
  if (word == "freeOSMem") {
    utils::FreeOSMem();
    return "";
  }
  if (word == "profiling") {
    // The port is copied into the task, which may run after this call has returned.
    const int port = core.ProfilingPort();
    core.Go("pprof", [port] { utils::StartPProf(port); });
    return "start profiling success\n";
  }
  if (word == "dumpMetricCfg") return core.MetricConfigText();
  if (word == "showStackStats") return "";

  // Checked before the metric service, so a mistyped word is reported even with metrics off. The
  // last branch below has no test of its own: a word added to this list without a branch would run
  // as setT2AccProbeAddr.
  const bool metricWord = word == "getMetric" || word == "updateAcc" || word == "dumpMetric" ||
                          word == "stopMetric" || word == "dumpChecker" || word == "startMetric" ||
                          word == "setAccMetric" || word == "setPhyMetric" ||
                          word == "setProbeAddr" || word == "setT2AccProbeAddr";
  if (!metricWord) {
    LOG_ERROR("receive unknown module: %s", CliLogged(word));
    return base::Sprintf("receive unknown module: %s\n", word);
  }
  std::shared_ptr<speedtest::MetricServer> m = core.MetricServer();
  if (!m) return "";
  if (word == "getMetric") {
    std::string out;
    for (const auto& [key, s] : m->GetMetricSummary(arg))
      out += base::Sprintf("%s: %+v\n\n", key, s);
    return out;
  }
  if (word == "updateAcc") {
    m->UpdateAccMode("");
    return "OK\n";
  }
  if (word == "dumpMetric") return m->DumpProbeStats();
  if (word == "dumpChecker") return m->DumpCheckerStats();
  if (word == "stopMetric") {
    m->Stop();
    return "OK\n";
  }
  if (word == "startMetric") {
    // Capturing the shared pointer keeps the service alive while Start runs; OK says only that the
    // task was handed over.
    core.Go("startMetric", [m] { m->Start(); });
    return "OK\n";
  }
  if (word == "setAccMetric") {
    return CliMetricEvent<speedtest::MetricAccEvent>(
        m.get(), arg, DecodeMetricAccEvent,
        [](speedtest::MetricServer& s, const speedtest::MetricAccEvent& e) {
          s.SentMetricAccEvent(e);
        });
  }
  if (word == "setPhyMetric") {
    return CliMetricEvent<speedtest::MetricPhyEvent>(
        m.get(), arg, DecodeMetricPhyEvent,
        [](speedtest::MetricServer& s, const speedtest::MetricPhyEvent& e) {
          s.SentMetricPhyEvent(e);
        });
  }
  if (word == "setProbeAddr") {
    const std::vector<std::string> addrs = CliSplitProbeAddrs(arg);
    m->SetProbeAddrs(addrs);
    return base::Sprintf("add probe addrs: %v ok\n", addrs);
  }
  // setT2AccProbeAddr
  m->SetT2AccProbeAddr(arg);
  return base::Sprintf("set T2Acc probe addr: %v ok\n", arg);
}

std::string ServerCliReply(CliSessions& sessions, const std::string& line) {
  std::string word, arg;
  CliSplit(line, word, arg);
  LOG_INFO("recv msg %v", CliLogged(line));
  if (word == "closeCID") {
    uint64_t id = 0;
    // An empty argument is refused here because CliParseCID would accept it as 0.
    if (arg.empty() || !CliParseCID(arg, id)) return "closeCID need CID";
    if (base::Error err = sessions.CloseSession(id)) {
      return base::Sprintf("close CID %x failed: %v", id, err);
    }
    return base::Sprintf("close CID %x success", id);
  }
  if (word == "dumpCIDs" || word == "dumpPathStats" || word == "dumpStreamStats") {
    uint64_t id = 0;
    // Here an empty argument is valid and means ID 0, while a malformed one gives an empty reply.
    if (!CliParseCID(arg, id)) return "";
    const char* kind = word == "dumpCIDs" ? "CID" : word == "dumpPathStats" ? "path" : "stream";
    return sessions.DumpSession(id, kind);
  }
  if (word == "memStats") return utils::MemStatsText();
  if (word == "freeOSMem") {
    utils::FreeOSMem();
    return "";
  }
  LOG_ERROR("receive unknown module: %s", CliLogged(word));
  return base::Sprintf("receive unknown module: %s", word);
}

// A failed read sends no reply, but the connection is closed on both paths, so the caller must not
// use c for further traffic.
void handleClientCliMsg(base::net::Conn& c, CliCore& core, const CliLimits& limits) {
  auto line = ReadCliLine(c, limits);
  if (!line.ok()) {
    LOG_ERROR("read string err %v", line.error());
  } else {
    const std::string text = CliTrimmed(std::move(*line));
    CliWriteReply(c, text, ClientCliReply(core, text), limits);
  }
  (void)c.Close();
}

void handleServerCliMsg(base::net::Conn& c, CliSessions& sessions, const CliLimits& limits) {
  auto line = ReadCliLine(c, limits);
  if (!line.ok()) {
    LOG_ERROR("read string err %v", line.error());
  } else {
    const std::string text = CliTrimmed(std::move(*line));
    CliWriteReply(c, text, ServerCliReply(sessions, text), limits);
  }
  (void)c.Close();
}

}  // namespace corvane::clisock
