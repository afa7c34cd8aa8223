/*
 * Serves one client session by handing its streams and datagram flows to the proxy handler, each
 * as a task of its own. Two accept loops run side by side, datagram flows on a helper thread and
 * streams on the calling thread, and both feed the same task pool. The tasks borrow locals of
 * ServeRelay, so it returns only once both loops and the tasks they started have finished.
 */
#include "tools/mpq-gateway/relay.h"

#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/wait_group.h"
#include "mpcore/tunnel/task_pool.h"
#include "mpcore/proxy/handler.h"
#include "tools/mpq-gateway/session_conns.h"

namespace mpq {

namespace {

// Shares ownership of the session, so a record kept by someone else still points to a live object
// after ServeRelay has returned.
class RelayMultipathSession final : public corvane::proxy::MultipathSession {
 public:
  explicit RelayMultipathSession(std::shared_ptr<quic::Session> s) : s_(std::move(s)) {}
  uint64_t GetConnectionID() const override { return s_->GetConnectionID(); }
  base::Error Close() override { return s_->Close({}); }
  std::string ExportPathInfos() override { return s_->ExportPathInfos(); }
  std::string ExportStreamInfos() override { return s_->ExportStreamInfos(); }

 private:
  std::shared_ptr<quic::Session> s_;
};

}  // namespace

bool ParseRelaySessionFlag(ToolArg& arg, RelaySessionFlags& f, std::string& err) {
  if (arg.name == "--ppv2") {
    f.ppv2 = true;
  } else if (arg.name == "--toa") {
    f.toa = true;
  } else if (arg.name == "--real-addr") {
    if (!arg.Value()) return false;
    auto a = base::net::UDPAddr::Parse(arg.value);
    if (!a.ok()) {
      err = "--real-addr: " + a.error().Text();
      return false;
    }
    f.realAddr = *a;
  } else {
    err = "unknown option " + arg.name;
    return false;
  }
  return true;
}

std::shared_ptr<const corvane::proxy::Session> RelaySessionRecord(
    const std::shared_ptr<quic::Session>& s, const RelaySessionFlags& f) {
  auto rec = std::make_shared<corvane::proxy::Session>();
  rec->PPv2 = f.ppv2;
  rec->TOA = f.toa;
  rec->RealAddr = f.realAddr;
  rec->Session = std::make_shared<RelayMultipathSession>(s);
  // Whole seconds since the Unix epoch; the integer division drops the fraction, so 1999999999 ns
  // becomes 1.
  rec->CreateTime = base::SystemClock().WallNow().UnixNanos() / 1000000000;
  return rec;
}

void ServeRelay(std::shared_ptr<quic::Session> s, corvane::proxy::ConnTrackTable& table,
                corvane::proxy::SessionTable& sessions, const RelaySessionFlags& flags,
                const RelayHooks& hooks) {
  const uint64_t sid = s->GetConnectionID();
  const base::net::UDPAddr remote = s->RemoteAddr();
  // Filing must come before the accept loops, since each flow looks its record up by `sid`. Keep
  // the result in scope to the end so that the session stays filed while it is served.
  auto filed = sessions.File(RelaySessionRecord(s, flags));
  corvane::proxy::HandlerEnv env;
  env.table = &table;
  env.report = [&hooks](uint64_t session, const std::string& proto, const base::net::UDPAddr&,
                        const base::net::UDPAddr& dst, const std::string&) {
    // Hooks may be unset, and calling an empty std::function throws.
    if (hooks.flowOpened) hooks.flowOpened(session, proto, dst.String());
  };
  env.control = hooks.control;
  env.closed = [&hooks](uint64_t session, const std::string& record) {
    if (hooks.flowClosed) hooks.flowClosed(session, record);
  };
  // Each flow runs on the relay's reusable threads: a thread made and left unjoined per
  // stream until the session ends costs more than a short connection itself.
  base::WaitGroup running;
  auto serve = [&](std::function<void()> fn, const std::function<void()>& unrun) {
    // Counted before the task is handed over, so the final Wait cannot miss one that is queued but
    // not yet running. If the pool refuses it, the count is given back and `unrun` closes the
    // stream or flow that no handler will take.
    running.Add(1);
    base::Error e = corvane::tunnel::ConnTasks().Go([&running, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // the flow's stream and record go before the session's end is told
      running.Done();
    });
    if (e) {
      running.Done();
      unrun();
    }
  };
  std::thread datagrams([&] {
    for (;;) {
      auto f = s->AcceptDatagramFlow();
      if (!f.ok()) break;
      serve(
          [&env, sid, remote, f = *f, rec = sessions.Get(sid)] {
            corvane::proxy::HandleConn(std::make_unique<SessionFlowConn>(f, remote), sid,
                                       corvane::proxy::kConnTypeDatagram, f->FlowID(), env, rec);
          },
          [f = *f] { (void)f->Close(); });
    }
  });
  for (;;) {
    auto st = s->AcceptStream();
    if (!st.ok()) break;
    serve(
        [&env, sid, remote, st = *st, rec = sessions.Get(sid)] {
          corvane::proxy::HandleConn(std::make_unique<SessionStreamConn>(st, remote), sid,
                                     corvane::proxy::kConnTypeStream, st->StreamID(), env, rec);
        },
        [st = *st] { (void)st->Close(); });
  }
  // The join must come before the wait: until its loop has ended, the datagram thread can still
  // add tasks to `running`.
  datagrams.join();
  running.Wait();
}

}  // namespace mpq
