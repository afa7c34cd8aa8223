#include "tools/mpq-gateway/relay.h"

#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/net/conn.h"
#include "mpcore/proxy/handler.h"
#include "tools/mpq-gateway/session_conns.h"

namespace mpq {

void ServeRelay(std::shared_ptr<quic::Session> s, corvane::proxy::ConnTrackTable& table,
                const RelayHooks& hooks) {
  const uint64_t sid = s->GetConnectionID();
  const base::net::UDPAddr remote = s->RemoteAddr();
  corvane::proxy::HandlerEnv env;
  env.table = &table;
  env.report = [&hooks](uint64_t session, const std::string& proto, const base::net::UDPAddr&,
                        const base::net::UDPAddr& dst, const std::string&) {
    if (hooks.flowOpened) hooks.flowOpened(session, proto, dst.String());
  };
  env.control = hooks.control;
  env.closed = [&hooks](uint64_t session, const std::string& record) {
    if (hooks.flowClosed) hooks.flowClosed(session, record);
  };
  std::vector<std::thread> flows;
  std::thread datagrams([&] {
    std::vector<std::thread> ts;
    for (;;) {
      auto f = s->AcceptDatagramFlow();
      if (!f.ok()) break;
      ts.emplace_back([&env, sid, remote, f = *f] {
        corvane::proxy::HandleConn(std::make_unique<SessionFlowConn>(f, remote), sid,
                                   corvane::proxy::kConnTypeDatagram, f->FlowID(), env);
      });
    }
    for (auto& t : ts) t.join();
  });
  for (;;) {
    auto st = s->AcceptStream();
    if (!st.ok()) break;
    flows.emplace_back([&env, sid, remote, st = *st] {
      corvane::proxy::HandleConn(std::make_unique<SessionStreamConn>(st, remote), sid,
                                 corvane::proxy::kConnTypeStream, st->StreamID(), env);
    });
  }
  for (auto& t : flows) t.join();
  datagrams.join();
}

}  // namespace mpq
