// mpq-gateway: a test gateway built from the library's server side. Echoes or swallows the
// streams clients open and plays scripted faults; one JSON line per event on stdout.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "tools/mpq-client/byte_size.h"
#include "tools/mpq-client/json_out.h"
#include "tools/mpq-client/tool_arg.h"

#include "base/latch.h"
#include "base/log.h"
#include "base/os/file.h"
#include "base/parse_duration.h"
#include "base/task.h"
#include "quic/internal/crypto/cert_chain.h"
#include "quic/internal/handshake/server_config.h"
#include "quic/internal/wire/public_reset.h"
#include "quic/qerr/errors.h"
#include "quic/server.h"
#include "tools/mpq-gateway/source_stream.h"
#include "tools/mpq-gateway/datagram_echo.h"
#include "tools/mpq-gateway/path_faults.h"
#include "tools/mpq-gateway/relay.h"
#include "tools/gateway-control/control_listener.h"
#include "tools/gateway-control/control_responder.h"
#include "tools/gateway-control/control_upstream.h"

namespace {

// The parsed command line. The timed faults act only with a duration above zero, writeClientStream
// only when it is not 0, and faultFlowIDs only when it is not empty.
struct Options {
  std::vector<std::string> listen;
  std::string mode = "echo";
  std::vector<quic::protocol::VersionNumber> versions;
  std::string cert, key;
  base::Duration idle;
  base::Duration closeAfter, publicResetAfter, goawayAfter;
  uint32_t closeCode = quic::qerr::PeerGoingAway;
  std::string closeReason;
  bool silentAfterHandshake = false;
  uint64_t dropEvery = 0;
  uint32_t maxStreams = 0;
  uint32_t writeClientStream = 0;
  std::string faultFlowIDs;
  mpq::PathFaults pathFaults;
  int64_t schMode = 0;
  uint64_t writeSize = mpq::kDefaultWriteSize;
  gwcontrol::ControlOptions control;
  bool help = false;
  mpq::RelaySessionFlags relaySession;
};

const char kUsage[] =
    "usage: mpq-gateway --listen IP:PORT [--listen ...] --cert CHAIN.pem --key KEY.pem\n"
    "  [--mode echo|sink|source|relay] [--versions 39,...] [--idle DUR] [--max-streams N]\n"
    "  [--close-after DUR [--close-code N] [--close-reason TEXT]] [--public-reset-after DUR]\n"
    "  [--goaway-after DUR] [--write-client-stream ID]\n"
    "  [--silent-after-handshake] [--drop-every N] [--fault-flow-ids rising|high]\n"
    "  [--quiet | --debug (debug lines, the sessions' DBG_STATS dumps among them)]\n"
    "  [--report-paths ID=RTT,...[@DUR]]... [--report-after DUR] [--mute-path ID]\n"
    "  [--close-path-after ID:DUR ...] [--add-address IP:PORT ...] [--faults-from-path ID]\n"
    "  [--write-size N[KiB|MiB]] [--ppv2] [--toa] [--real-addr IP:PORT] (relay sessions)\n"
    " relay mode's control streams:\n";

// Sessions, control calls and main report events from different threads; the lock lets one event
// be printed at a time.
std::mutex outMu;
void Emit(const nlohmann::json& j) {
  std::lock_guard l(outMu);
  mpq::PrintJson(j);
}

// Fills `o` from the command line and stops at the first bad option with `err` set. `err` must be
// empty on entry, because the final result is whether it still is.
bool ParseArgs(int argc, char** argv, Options& o, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    // ToolArg holds `i` by reference: "--mode sink" moves the loop index past "sink" when the
    // value is read, while "--mode=sink" is split in place and leaves it alone.
    mpq::ToolArg arg(argc, argv, i, err);
    const std::string& a = arg.name;
    std::string& v = arg.value;
    auto value = [&] { return arg.Value(); };
    auto duration = [&](base::Duration& d) { return arg.Duration(d); };
    if (a == "--help" || a == "-h") {
      // Returns before the checks for required options, so --help works alone.
      o.help = true;
      return true;
    } else if (a == "--listen") {
      if (!value()) return false;
      o.listen.push_back(v);
    } else if (a == "--mode") {
      if (!value()) return false;
      o.mode = v;
    } else if (a == "--versions") {
      // "39,43" becomes {39, 43}, and 0 is refused by the lower bound. The list parser clears its
      // output first, so a repeated --versions replaces the earlier list instead of adding to it.
      if (!value() || !mpq::ParseToolNumberList<quic::protocol::VersionNumber>(
                          a, v, 1, UINT32_MAX, o.versions, err)) {
        return false;
      }
    } else if (a == "--cert") {
      if (!value()) return false;
      o.cert = v;
    } else if (a == "--key") {
      if (!value()) return false;
      o.key = v;
    } else if (a == "--idle") {
      if (!duration(o.idle)) return false;
    } else if (a == "--close-after") {
      if (!duration(o.closeAfter)) return false;
    } else if (a == "--goaway-after") {
      if (!duration(o.goawayAfter)) return false;
    } else if (a == "--write-client-stream") {
      if (!arg.Number<uint32_t>(o.writeClientStream, 0, UINT32_MAX)) return false;
    } else if (a == "--max-streams") {
      if (!arg.Number<uint32_t>(o.maxStreams, 0, UINT32_MAX)) return false;
    } else if (a == "--public-reset-after") {
      if (!duration(o.publicResetAfter)) return false;
    } else if (a == "--close-code") {
      if (!arg.Number<uint32_t>(o.closeCode, 0, UINT32_MAX)) return false;
    } else if (a == "--close-reason") {
      if (!value()) return false;
      o.closeReason = v;
    } else if (a == "--silent-after-handshake") {
      o.silentAfterHandshake = true;
    } else if (a == "--quiet" || a == "--debug") {
    } else if (a == "--fault-flow-ids") {
      if (!value()) return false;
      o.faultFlowIDs = v;
      if (!mpq::IsFlowIDFault(v)) {
        err = "--fault-flow-ids must be rising or high";
        return false;
      }
    } else if (a == "--write-size") {
      if (!value() || !mpq::ParseWriteSize(v, o.writeSize, err)) return false;
    } else if (a == "--sch-mode") {
      if (!arg.Number<int64_t>(o.schMode, 0, 255)) return false;
    } else if (a == "--drop-every") {
      if (!arg.Number<uint64_t>(o.dropEvery, 0, UINT64_MAX)) return false;
    } else if (a == "--ppv2" || a == "--toa" || a == "--real-addr") {
      // Gets the whole `arg` instead of a value read here, since in the usage text --real-addr
      // takes a value and the other two do not.
      if (!mpq::ParseRelaySessionFlag(arg, o.relaySession, err)) return false;
    } else if (a == "--report-paths" || a == "--report-after" || a == "--mute-path" ||
               a == "--close-path-after" || a == "--add-address" || a == "--faults-from-path") {
      bool known = false;
      if (!value()) return false;
      if (!mpq::ParsePathFaultFlag(a, v, o.pathFaults, known, err)) {
        err = a + ": " + err;
        return false;
      }
    } else if (gwcontrol::IsControlFlag(a)) {
      bool handled = false;
      if (!value()) return false;
      if (!gwcontrol::ParseControlFlag(a, v, o.control, handled, err)) return false;
    } else {
      err = "unknown option " + a;
      return false;
    }
  }
  // These checks do not return early, and a later message replaces an earlier one: with no options
  // at all the error is the one about --cert and --key.
  if (o.listen.empty()) err = "--listen is required";
  if (o.cert.empty() || o.key.empty()) err = "--cert and --key are required";
  if (o.mode != "echo" && o.mode != "sink" && o.mode != "source" && o.mode != "relay") {
    err = "--mode must be echo, sink, source or relay";
  }
  return err.empty();
}

// IDs go out as hex text, 255 as "ff". As JSON numbers, large 64-bit IDs would be rounded by
// readers that keep numbers as doubles.
std::string Hex(uint64_t v) { return base::Sprintf("%x", v); }

// Serves one stream: echo writes back what it reads, sink only reads.
void ServeStream(std::shared_ptr<quic::Stream> s, bool echo, size_t readSize) {
  // One buffer serves the whole stream, so each piece must be written back before the next read
  // overwrites it.
  std::vector<uint8_t> buf(readSize);
  for (;;) {
    quic::IOResult r = s->Read(buf);
    // The bytes are handled before the error, so data that arrives together with the end of the
    // stream is still echoed.
    if (r.n > 0 && echo) {
      quic::IOResult w = s->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)s->Close();
}

// Sleeps `d` unless the session ends first; true when the time passed.
bool SleepOrEnd(quic::Session& s, base::Duration d) {
  // A single wait on the end of the session's context, with the deadline as its limit, so a fault
  // thread does not sleep on after its session is gone.
  return !s.Context()->Done().WaitUntil(base::SystemClock().Now() + d, base::SystemClock());
}

}  // namespace

// Reads the options, prepares the server's callbacks, then listens until SIGINT or SIGTERM. The
// exit status is 2 for bad options, credentials or addresses and for a control listener that fails
// to start, 1 when the server cannot listen, and 0 after --help or a normal stop.
int main(int argc, char** argv) {
  mpq::JsonOut();
  // The log level is set in a pass of its own, before the options are parsed; ParseArgs merely
  // accepts the two names. When both are given, the later one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quiet") base::ProcessLogger().SetLevel(base::LogLevel::kWarning);
    // The sessions' periodic dumps (DBG_STATS) are debug lines.
    if (std::string(argv[i]) == "--debug") base::ProcessLogger().SetLevel(base::LogLevel::kDebug);
  }
  Options o;
  std::string err;
  bool parsed = false;
  // `parsed` is still false if an exception leaves ParseArgs, so that case ends in the usage error
  // below as well.
  try {
    parsed = ParseArgs(argc, argv, o, err);
  } catch (const std::exception&) {
    err = "bad number";
  }
  if (!parsed) {
    std::cerr << "mpq-gateway: " << err << "\n" << kUsage << gwcontrol::kControlUsage;
    return 2;
  }
  if (o.help) {
    std::fputs(kUsage, mpq::JsonOut());
    std::fputs(gwcontrol::kControlUsage, mpq::JsonOut());
    return 0;
  }
  // By default SIGPIPE ends the process. Ignored, a write to a closed pipe or socket fails with an
  // error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread inherits the mask, so SIGINT and SIGTERM reach the sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the first thread is started: a thread created earlier would keep both signals
  // unblocked, and their default action would end the process without the shutdown at the end of
  // main.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto chainPem = base::os::ReadFile(o.cert, 1 << 20);
  if (!chainPem.ok()) {
    mpq::SayError("mpq-gateway", "--cert: " + chainPem.error().Text());
    return 2;
  }
  auto keyPem = base::os::ReadFile(o.key, 1 << 20);
  if (!keyPem.ok()) {
    mpq::SayError("mpq-gateway", "--key: " + keyPem.error().Text());
    return 2;
  }
  auto chain = quic::crypto::NewStaticCertChain(*chainPem, *keyPem);
  if (!chain.ok()) {
    mpq::SayError("mpq-gateway", "--cert " + o.cert + " --key " + o.key + ": " + chain.error().Text());
    return 2;
  }
  auto scfg = quic::handshake::NewServerConfig(*chain);
  if (!scfg.ok()) {
    mpq::SayError("mpq-gateway", scfg.error().Text());
    return 2;
  }

  // Collects everything the server needs, the callbacks included. It is moved into Listen further
  // down, so each field has to be set before that call.
  quic::ServerOptions so;
  for (const auto& l : o.listen) {
    auto a = base::net::UDPAddr::Parse(l);
    if (!a.ok()) {
      mpq::SayError("mpq-gateway", a.error().Text());
      return 2;
    }
    so.listen.push_back(*a);
  }
  // Without --versions the list that ServerOptions starts with stays in force.
  if (!o.versions.empty()) so.versions = o.versions;
  so.scfg = *scfg;
  so.idle = o.idle;
  // Assigns the whole config, so the single fields have to be set after it. The idle timeout is
  // replaced only by a positive --idle; otherwise the populated value stays.
  so.config = quic::PopulateClientConfig(nullptr);
  if (o.idle.Nanos() > 0) so.config.IdleTimeout = o.idle;
  so.config.SchMode = o.schMode;
  // The peer's keep-alive probes do not count as activity here; answer-bearing probes of our
  // own keep an idle but healthy client connected.
  so.config.KeepAlive = true;
  so.dropEvery = o.dropEvery;
  so.maxIncomingStreams = o.maxStreams;
  // Sink mode has no flag of its own: with all three false, streams go to ServeStream, which then
  // reads without writing back.
  const bool echo = o.mode == "echo";
  const bool source = o.mode == "source";
  const bool relay = o.mode == "relay";
  // Flow records of every session; each leaves when its flow ends.
  static corvane::proxy::ConnTrackTable connTrack;
  // Static like the flow table, so the detached relay threads do not refer to main's stack frame.
  static corvane::proxy::SessionTable sessions;
  // The control responder lives as long as the process: detached stream tasks use it.
  static gwcontrol::ControlResponder* const responder =
      new gwcontrol::ControlResponder(o.control.script);
  // Set before the listener and the server start, so the first control call already finds it.
  responder->onCall = [](const gwcontrol::ControlCall& c) {
    Emit({{"event", "control_call"}, {"cid", Hex(c.peer.sessionID)}, {"peer", c.peer.addr},
          {"method", c.method}, {"seq", c.seq}, {"detail", c.detail}, {"error", c.error},
          {"answered", c.answered}});
  };
  // An accepted authentication fills the session's record with what the client declared; the
  // streams the session opens after it are handled with that record.
  responder->onAuth = [](const gwcontrol::ControlAuth& a) {
    bool filed = false;
    std::string realAddr;
    // A Control.PradexAuth call, or a session ID without a record, changes nothing in the table.
    // The event is still sent, with `filed` false and an empty real_addr.
    if (a.method != "Control.PradexAuth") {
      if (auto cur = sessions.Get(a.sessionID)) {
        // The changes are made on a copy that is then filed in place of the old record, so a
        // stream that still holds the old one does not see it change halfway.
        auto rec = std::make_shared<corvane::proxy::Session>(*cur);
        rec->T2Acc = a.args.T2Acc;
        rec->T2Out = a.args.T2Out;
        rec->AuthCode = a.args.AuthCode;
        rec->PPv2 = a.args.PPv2;
        rec->TOA = a.args.TOA;
        // An address that does not parse stays unset, so no PROXY header names it.
        auto addr = base::net::UDPAddr::Parse(a.args.RealAddr);
        rec->RealAddr = addr.ok() ? *addr : base::net::UDPAddr();
        realAddr = addr.ok() ? addr->String() : "";
        filed = sessions.Update(rec);
      }
    }
    Emit({{"event", "control_auth"}, {"cid", Hex(a.sessionID)}, {"method", a.method},
          {"filed", filed}, {"real_addr", realAddr}});
  };
  static mpq::RelayHooks relayHooks;
  // ServeRelay gets these hooks by reference for every session, so they are filled in once here,
  // before the server can accept any.
  relayHooks.flowClosed = [](uint64_t sid, const std::string& record) {
    Emit({{"event", "flow_closed"}, {"cid", Hex(sid)}, {"record", record}});
  };
  relayHooks.flowOpened = [](uint64_t sid, const std::string& proto, const std::string& dst) {
    Emit({{"event", "flow_opened"}, {"cid", Hex(sid)}, {"proto", proto}, {"dst", dst}});
  };
  relayHooks.control = [upstream = o.control.upstream](
                           std::unique_ptr<corvane::proxy::InboundConn> in) {
    Emit({{"event", "control_stream"}, {"cid", Hex(in->SessionID())}, {"stream", in->ConnID()}});
    // With an upstream configured the stream is piped there and the local responder does not see
    // it. Otherwise the responder answers it, with the session and stream numbers as the peer's
    // name.
    if (!upstream.empty()) {
      gwcontrol::PipeControlUpstream(*in, upstream);
      return;
    }
    responder->Serve(*in, gwcontrol::ControlPeer{in->SessionID(),
                                                 base::Sprintf("session %x stream %d",
                                                               in->SessionID(), in->ConnID())});
  };
  std::unique_ptr<gwcontrol::ControlListener> controlListener;
  // Without --control-listen the pointer stays null, which the listening event and the shutdown
  // below both check.
  if (!o.control.listen.empty()) {
    auto at = base::net::UDPAddr::Parse(o.control.listen);
    if (!at.ok()) {
      mpq::SayError("mpq-gateway", "--control-listen: " + at.error().Text());
      return 2;
    }
    auto l = gwcontrol::ControlListener::Start(*responder, *at);
    if (!l.ok()) {
      mpq::SayError("mpq-gateway", "--control-listen " + o.control.listen + ": " + l.error().Text());
      return 2;
    }
    controlListener = std::move(*l);
  }

  // Starts the threads that serve a new session and returns. `o` is captured by reference and
  // belongs to main, so the detached threads are given copies of the options they need: they may
  // still run when main's frame is gone.
  so.onSession = [&o, echo, source, relay](const quic::ServerConnection& sc) {
    auto s = sc.session;
    Emit({{"event", "session_opened"}, {"cid", Hex(s->GetConnectionID())},
          {"remote", s->RemoteAddr().String()}, {"version", s->GetVersion()}});
    if (o.pathFaults.Any()) {
      std::thread([s, faults = o.pathFaults] {
        // The ID is turned into text once, and the callback keeps its own copy for the events of
        // this session.
        mpq::RunPathFaults(s, faults, [cid = Hex(s->GetConnectionID())](const std::string& ev,
                                                                         const std::string& d) {
          Emit({{"event", ev}, {"cid", cid}, {"detail", d}});
        });
      }).detach();
    }
    // Scripted faults run beside the session; each ends when the session does.
    std::thread([sc, o] {
      // The steps share one thread, so each wait begins when the step before it is done: with
      // --goaway-after 2s and --close-after 3s the close comes about five seconds after the
      // session opened.
      auto s = sc.session;
      // The scripted times count from the session's start: the gateway learns that the
      // handshake completed only from the client's next packet, which may be long in coming.
      if (o.silentAfterHandshake) {
        // A true result means the handshake failed. The return then ends the whole script for this
        // session, not just this step.
        if (s->WaitUntilHandshakeComplete()) return;
        sc.silent->store(true);
        Emit({{"event", "silent"}, {"cid", Hex(s->GetConnectionID())}});
      }
      if (o.publicResetAfter.Nanos() > 0 && SleepOrEnd(*s, o.publicResetAfter)) {
        // The packet is written to the connection directly. The session is not told to close, so
        // the later steps can still act on it.
        base::Bytes b = quic::wire::WritePublicReset(s->GetConnectionID(), 1, 0);
        (void)sc.conn->Write(b);
        Emit({{"event", "public_reset"}, {"cid", Hex(s->GetConnectionID())}});
      }
      // The wait keeps the stray frame from going out before the handshake is complete; if the
      // handshake fails, only this step is skipped.
      if (o.writeClientStream != 0 && !s->WaitUntilHandshakeComplete()) {
        s->SendStrayStreamFin(o.writeClientStream);
        Emit({{"event", "stray_stream"}, {"cid", Hex(s->GetConnectionID())},
              {"stream", o.writeClientStream}});
      }
      if (o.goawayAfter.Nanos() > 0 && SleepOrEnd(*s, o.goawayAfter)) {
        s->SendGoaway(quic::qerr::PeerGoingAway, "goaway by gateway");
        Emit({{"event", "goaway"}, {"cid", Hex(s->GetConnectionID())}});
      }
      // Sends no event of its own, since onClosed reports the end of a session along with its
      // reason.
      if (o.closeAfter.Nanos() > 0 && SleepOrEnd(*s, o.closeAfter)) {
        s->Close(quic::qerr::Error(o.closeCode, o.closeReason));
      }
    }).detach();
    // Relay mode hands the session to ServeRelay and returns, so the accept loop below does not
    // compete for its streams. The path faults and scripted faults above still run in this mode;
    // the datagram echo and the flow ID fault do not.
    if (relay) {
      std::thread([s, rs = o.relaySession] {
        mpq::ServeRelay(s, connTrack, sessions, rs, relayHooks);
      }).detach();
      return;
    }
    std::thread([s, echo, source, writeSize = o.writeSize] {
      // One thread per stream, all joined once AcceptStream fails. The handles of finished streams
      // stay in the vector until then.
      std::vector<std::thread> streams;
      for (;;) {
        auto st = s->AcceptStream();
        if (!st.ok()) break;
        if (source) {
          streams.emplace_back(mpq::ServeSourceStream, *st, writeSize);
        } else {
          // The read buffer is at least 64 KiB: a write size of 1 KiB still reads up to 65536
          // bytes at once, while 1 MiB gives a buffer of 1 MiB.
          streams.emplace_back(ServeStream, *st, echo, std::max<size_t>(writeSize, 64 << 10));
        }
      }
      for (auto& t : streams) t.join();
    }).detach();
    // In sink and source mode no thread accepts datagram flows.
    if (echo) std::thread(mpq::ServeDatagramFlows, s).detach();
    if (!o.faultFlowIDs.empty()) std::thread(mpq::RunFlowIDFault, s, o.faultFlowIDs).detach();
  };
  so.onClosed = [](const quic::ServerConnection& sc, const base::Error& e) {
    auto s = sc.session;
    Emit({{"event", "session_closed"}, {"cid", Hex(s->GetConnectionID())},
          {"reason", e.Text()}, {"rx_bytes", s->TotalRxBytes()}, {"tx_bytes", s->TotalTxBytes()},
          {"paths", mpq::PathBytesJson(s->PathsFigures())}});
  };

  auto server = quic::Server::Listen(std::move(so));
  if (!server.ok()) {
    mpq::SayError("mpq-gateway", server.error().Text());
    return 1;
  }
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : (*server)->Addrs()) addrs.push_back(a.String());
  nlohmann::json listening = {{"event", "listening"}, {"addrs", addrs}};
  if (controlListener) listening["control"] = controlListener->Addr().String();
  // Sent only after Listen has succeeded, so a script can wait for this line before it starts its
  // clients.
  Emit(listening);

  int sig = 0;
  // Takes the blocked signal here instead of in a handler, so the shutdown below is ordinary code
  // that may lock and print.
  sigwait(&set, &sig);
  (*server)->Close();
  // Both listeners are closed before the stopped event is sent and main's locals, which the
  // session callback refers to, are destroyed.
  if (controlListener) controlListener->Close();
  Emit({{"event", "stopped"}});
  return 0;
}
