/*
 * Serves the local control API over gRPC. Handlers turn requests into calls on the process-wide
 * rule tables, the current metric server, the start and stop queues or the sample intake, and copy
 * the outcome into the reply. Most failures travel inside the reply with an OK status, while
 * startAcc and the two event streams end with an error status. ListenMpCoreGrpcService succeeds
 * once per process and publishes the queues that the streams drain; StopMpCoreGrpcService cancels
 * open calls and joins the serving task. SetupMetrics separately creates the intake behind
 * getPathFlowStatistics. ServiceState holds all of this under one mutex.
 */
#include "mpcore/localgrpc/local_grpc.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net/ip.h"
#include "base/net/tcp_listener.h"
#include "base/task.h"
#include "mpcore/accstart/core_slots.h"
#include "mpcore/localgrpc/rule_convert.h"
#include "mpcore/proto/mpcore.grpc.pb.h"
#include "mpcore/rule/rule_tables.h"
#include "mpcore/speedtest/acc_mode.h"

namespace corvane::localgrpc {
namespace {

// Sync handlers cannot wait on a call's end and a queue at once, so waiting ones look at the
// call's cancellation this often; a server stop cancels every call.
constexpr base::Duration kCallPoll = base::Duration::Milliseconds(50);

// An event as the front end receives it, for the stream's log lines.
struct accEventMessage {
  // The mode's name, where the queued event holds its numeric value.
  std::string AccMode;
  bool Mandatory = false;
  int32_t Code = 0;
  std::string Reason;
};
BASE_GO_RECORD(accEventMessage, AccMode, Mandatory, Code, Reason)

template <class Rec>
accEventMessage MessageOf(const Rec& e) {
  // Takes the four fields that both event types share. The MetricEvents text of an enable event is
  // therefore not sent to the front end.
  return {speedtest::AccModeValue2Name(e.AccMode), e.Mandatory, static_cast<int32_t>(e.Code),
          e.Reason};
}

// Works for both protobuf event messages because they have the same four setters.
template <class Msg>
void FillMessage(const accEventMessage& m, Msg* out) {
  out->set_accmode(m.AccMode);
  out->set_mandatory(m.Mandatory);
  out->set_code(m.Code);
  out->set_reason(m.Reason);
}

// The flag and the error text are set independently, so a reply can carry a text whatever the flag
// says.
void SetResponse(::mpcore::Response* r, bool ok, const base::Error& err) {
  r->set_isok(ok);
  if (err) r->set_errmsg(err.Text());
}

const char kNoMetric[] = "metric service maybe not running";

// gRPC runs these synchronous handlers on its own threads, several at a time. The class keeps no
// state of its own but the shared queues, so anything a handler changes lives in objects that
// other threads use as well.
class MPCoreServiceImpl final : public ::mpcore::MPCoreService::Service {
 public:
  explicit MPCoreServiceImpl(std::shared_ptr<MpCoreGrpcServer> events)
      : events_(std::move(events)) {}

  // Looks at no other state, so a reply shows that the server answers and tells nothing about
  // acceleration or metrics.
  grpc::Status heartbeat(grpc::ServerContext*, const ::mpcore::HeartbeatRequest*,
                         ::mpcore::Response* resp) override {
    resp->set_isok(true);
    return grpc::Status::OK;
  }

  grpc::Status addRules(grpc::ServerContext*, const ::mpcore::Rules* req,
                        ::mpcore::Response* resp) override {
    auto out = rule::ProcessRuleTables().AddRules(RulesFromRequest(*req));
    // The metric server is told after the tables have changed and before the reply goes out,
    // whether or not the change succeeded. With no metric server the rule change stands by itself.
    if (auto m = accstart::CurrentMetricServer()) m->UpdateAccMode("");
    SetResponse(resp, out.ok, out.err);
    return grpc::Status::OK;
  }

  grpc::Status delRules(grpc::ServerContext*, const ::mpcore::Rules* req,
                        ::mpcore::Response* resp) override {
    auto out = rule::ProcessRuleTables().DelRules(RulesFromRequest(*req));
    // Same order as in addRules: tables first, then the metric server, then the reply.
    if (auto m = accstart::CurrentMetricServer()) m->UpdateAccMode("");
    SetResponse(resp, out.ok, out.err);
    return grpc::Status::OK;
  }

  grpc::Status getRules(grpc::ServerContext*, const ::mpcore::Rules* req,
                        ::mpcore::RulesResponse* resp) override {
    auto got = rule::ProcessRuleTables().GetRules(RulesFromRequest(*req));
    // The error goes into the nested response and the RPC itself still ends with OK, so a client
    // has to look at isok.
    if (!got.ok()) {
      SetResponse(resp->mutable_response(), false, got.error());
      return grpc::Status::OK;
    }
    resp->mutable_response()->set_isok(true);
    RulesToReply(*got, resp->mutable_rules());
    return grpc::Status::OK;
  }

  grpc::Status startAcc(grpc::ServerContext* ctx, const ::mpcore::EmptyParam*,
                        ::mpcore::Response* resp) override {
    // The outcome slot travels with the request, so only the start this call caused can
    // answer it, however quickly that start fails.
    auto outcome = std::make_shared<accstart::StartOutcome>();
    auto queues = accstart::CurrentServiceQueues();
    // TrySend does not wait, so a missing or full start queue fails the call at once instead of
    // blocking a gRPC thread.
    if (!queues || !queues->start.TrySend(accstart::StartRequest{outcome})) {
      LOG_ERROR("[MpCore] SignalStartAcc failed");
      return grpc::Status(grpc::StatusCode::UNKNOWN, "signal failed");
    }
    base::Clock& clock = base::SystemClock();
    while (!ctx->IsCancelled()) {
      // Two layers: an empty optional means no outcome within this 50 ms slice, and a present one
      // holds the start's error, which is false on success. The short slices let the loop notice a
      // cancelled call.
      std::optional<base::Error> got = outcome->WaitUntil(clock.Now() + kCallPoll, clock);
      if (got) {
        if (*got) return grpc::Status(grpc::StatusCode::UNKNOWN, got->Text());
        resp->set_isok(true);
        return grpc::Status::OK;
      }
      // Closed without an outcome: nothing will answer; the call ends with its context.
      if (outcome->Ready()) WaitForEnd(ctx);
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  }

  // Success means only that the stop request was queued, not that acceleration has stopped. This
  // differs from startAcc, which waits for the outcome, and a failed signal is reported in the
  // reply here instead of in the status.
  grpc::Status stopAcc(grpc::ServerContext*, const ::mpcore::EmptyParam*,
                       ::mpcore::Response* resp) override {
    auto queues = accstart::CurrentServiceQueues();
    if (!queues || !queues->stop.TrySend(true)) {
      LOG_ERROR("[MpCore] SignalStopAcc failed");
      resp->set_isok(false);
      resp->set_errmsg("signal failed");
      return grpc::Status::OK;
    }
    resp->set_isok(true);
    return grpc::Status::OK;
  }

  grpc::Status getMetricResult(grpc::ServerContext*, const ::mpcore::MetricMode* req,
                               ::mpcore::MetricResults* resp) override {
    // Set before the lookup, so without a metric server the client gets a success with an empty
    // result map.
    resp->mutable_response()->set_isok(true);
    auto m = accstart::CurrentMetricServer();
    if (!m) return grpc::Status::OK;
    auto& results = *resp->mutable_results();
    for (const auto& [key, s] : m->GetMetricSummary(req->mode())) {
      ::mpcore::MetricStats& o = results[key];
      o.set_tx(s.Tx);
      o.set_rx(s.Rx);
      o.set_minrtt(s.MinRTT);
      o.set_maxrtt(s.MaxRTT);
      o.set_avgrtt(s.AvgRTT);
      o.set_mdevrtt(s.MdevRTT);
      o.set_srtt(s.Srtt);
      o.set_medianrtt(s.MedianRTT);
      o.set_lossrate(static_cast<float>(s.LossRate));
    }
    return grpc::Status::OK;
  }

  grpc::Status setMetricPhyEvent(grpc::ServerContext*, const ::mpcore::MetricPhyEvent* req,
                                 ::mpcore::Response* resp) override {
    auto m = accstart::CurrentMetricServer();
    // The server must exist and be running to be given an event; otherwise the reply carries
    // kNoMetric.
    if (!m || !m->IsRunning()) return Fail(resp, kNoMetric);
    speedtest::MetricPhyEvent e;
    e.IsMaster = req->ismaster();
    e.IfName = req->ifname();
    e.Status = req->status();
    e.Ip = req->ip();
    e.NetworkType = req->networktype();
    m->SentMetricPhyEvent(e);
    resp->set_isok(true);
    return grpc::Status::OK;
  }

  grpc::Status setMetricAccEvent(grpc::ServerContext*, const ::mpcore::MetricAccEvent* req,
                                 ::mpcore::Response* resp) override {
    auto m = accstart::CurrentMetricServer();
    if (!m || !m->IsRunning()) return Fail(resp, kNoMetric);
    speedtest::MetricAccEvent e;
    // The request names the mode and the event holds its numeric value, the reverse of what
    // MessageOf does for outgoing events.
    e.Mode = speedtest::AccModeName2Value(req->mode());
    e.Status = req->status();
    e.NetworkType = req->networktype();
    e.EnableSocksProxy = req->enablesocksproxy();
    e.SocksProxyServer = req->socksproxyserver();
    e.SocksUser = req->socksuser();
    e.SocksPass = req->sockspass();
    m->SentMetricAccEvent(e);
    resp->set_isok(true);
    return grpc::Status::OK;
  }

  grpc::Status setMetricProbeAddrs(grpc::ServerContext*, const ::mpcore::MetricProbeAddrs* req,
                                   ::mpcore::Response* resp) override {
    auto m = accstart::CurrentMetricServer();
    // Only presence is checked, not IsRunning, so addresses are also passed to a metric server
    // that is not running.
    if (!m) return Fail(resp, kNoMetric);
    // The whole list is copied, and an empty one is passed on as it is.
    m->SetProbeAddrs(std::vector<std::string>(req->addrs().begin(), req->addrs().end()));
    resp->set_isok(true);
    return grpc::Status::OK;
  }

  grpc::Status setT2MetricProbeAddrs(grpc::ServerContext*, const ::mpcore::MetricProbeAddrs* req,
                                     ::mpcore::Response* resp) override {
    auto m = accstart::CurrentMetricServer();
    if (!m) return Fail(resp, kNoMetric);
    // This check must come before addrs(0), which needs at least one element.
    if (req->addrs().empty()) return Fail(resp, "addrs is empty");
    // Only the first address counts: a request with "a" and "b" sets "a".
    m->SetT2AccProbeAddr(req->addrs(0));
    resp->set_isok(true);
    return grpc::Status::OK;
  }

  // Runs for as long as the client keeps the stream open, holding one gRPC thread. Receiving takes
  // the record off the shared queue, so with two open streams each event reaches just one of them.
  grpc::Status reportEnableAccEvent(grpc::ServerContext* ctx, const ::mpcore::EmptyParam*,
                                    grpc::ServerWriter<::mpcore::EnableAccEvent>* w) override {
    LOG_INFO("[MpCoreService] Start ReportEnableAccEvent");
    base::Clock& clock = base::SystemClock();
    while (!ctx->IsCancelled()) {
      auto rec = events_->enableEvent.RecvUntil(clock.Now() + kCallPoll, clock);
      // Nothing came within 50 ms, so go back and look at the cancellation again.
      if (!rec) continue;
      accEventMessage m = MessageOf(*rec);
      ::mpcore::EnableAccEvent msg;
      FillMessage(m, &msg);
      LOG_INFO("[MpCoreService] Notify Enable Acc %+v", m);
      if (!w->Write(msg)) {
        LOG_ERROR("[MpCoreService] Notify Enable Acc %+v err: %v", m, sendError());
      }
    }
    LOG_INFO("[MpCoreService] Exit ReportEnableAccEvent, %v", streamDone());
    // The loop ends only by cancellation, from the client or from a server stop, so the stream
    // never finishes with OK.
    return grpc::Status(grpc::StatusCode::UNKNOWN, streamDone().Text());
  }

  // The counterpart of reportEnableAccEvent on the disable queue. The two queues are independent,
  // so a front end needs both streams open to see both kinds of event.
  grpc::Status reportDisableAccEvent(grpc::ServerContext* ctx, const ::mpcore::EmptyParam*,
                                     grpc::ServerWriter<::mpcore::DisableAccEvent>* w) override {
    LOG_INFO("[MpCoreService] Start ReportDisableAccEvent");
    base::Clock& clock = base::SystemClock();
    while (!ctx->IsCancelled()) {
      auto rec = events_->disableEvent.RecvUntil(clock.Now() + kCallPoll, clock);
      if (!rec) continue;
      accEventMessage m = MessageOf(*rec);
      ::mpcore::DisableAccEvent msg;
      FillMessage(m, &msg);
      LOG_INFO("[MpCoreService] Notify Disable Acc %+v", m);
      if (!w->Write(msg)) {
        LOG_ERROR("[MpCoreService] Notify Disable Acc %+v err: %v", m, sendError());
      }
    }
    LOG_INFO("[MpCoreService] Exit ReportDisableAccEvent, %v", streamDone());
    return grpc::Status(grpc::StatusCode::UNKNOWN, streamDone().Text());
  }

  grpc::Status getPathFlowStatistics(grpc::ServerContext*, const ::mpcore::EmptyParam*,
                                     ::mpcore::PathsResponse* resp) override {
    // As in getMetricResult, having no source is not an error: until SetupMetrics has stored an
    // intake the map is simply empty.
    resp->mutable_response()->set_isok(true);
    auto intake = CurrentSampleIntake();
    if (!intake) return grpc::Status::OK;
    auto& out = *resp->mutable_pathsamples();
    for (const auto& [key, s] : intake->GetPathFlowStatistics()) {
      ::mpcore::PathSample& p = out[key];
      p.set_nic(s.Nic);
      p.set_rxpackets(s.RxPackets);
      p.set_txpackets(s.TxPackets);
      p.set_rxbytes(s.RxBytes);
      p.set_txbytes(s.TxBytes);
      p.set_lost(s.Lost);
      p.set_rtt(s.Rtt);
      p.set_totalrxbytes(s.TotalRxBytes);
      p.set_totaltxbytes(s.TotalTxBytes);
      p.set_rxrate(s.RxRate);
      p.set_txrate(s.TxRate);
      p.set_state(s.State);
    }
    return grpc::Status::OK;
  }

 private:
  // Puts the failure in the reply and returns OK, because gRPC delivers a unary reply message to
  // the client only with an OK status.
  static grpc::Status Fail(::mpcore::Response* resp, const char* text) {
    resp->set_isok(false);
    resp->set_errmsg(text);
    return grpc::Status::OK;
  }
  // Returns only once the call is cancelled, after which the loop in startAcc ends too and answers
  // CANCELLED.
  static void WaitForEnd(grpc::ServerContext* ctx) {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static base::Error streamDone() { return base::Error::New("stream context done"); }
  static base::Error sendError() { return base::Error::New("stream closed"); }

  // The same object that ListenMpCoreGrpcService publishes, so the streams drain the very queues
  // that the notifiers fill.
  std::shared_ptr<MpCoreGrpcServer> events_;
};

// The server and what it needs, made once and never destroyed: the process may end while a
// call still runs, and gRPC's own state must not be torn down under it.
struct ServiceState {
  std::mutex mu;
  // Never reset, so once a listen has succeeded every later one is refused, even after a stop.
  bool started = false;
  // The server keeps the raw pointer given to RegisterService, so the service must live at least
  // as long as the server.
  std::unique_ptr<MPCoreServiceImpl> service;
  std::unique_ptr<grpc::Server> server;
  base::Task serving;
  // Makes a repeated stop return without a second Shutdown or Join.
  bool stopped = false;
  // Set at most once, by SetupMetrics, and independent of whether the server runs.
  std::shared_ptr<SampleIntake> intake;
};

ServiceState& State() {
  static auto* s = new ServiceState;
  return *s;
}

// gRPC tells only that no port could be bound; a bind of our own names the reason.
base::Error ListenError(const std::string& addr) {
  auto at = base::net::UDPAddr::Parse(addr);
  if (!at.ok()) return base::Errorf("listen tcp %s: %v", addr, at.error());
  auto probe = base::net::TCPListener::Listen(*at, base::SystemClock());
  if (!probe.ok()) return base::Errorf("listen tcp %s: %v", addr, probe.error());
  (*probe)->Close();
  // Reached when the probe could bind after all, for example because the port became free in
  // between. There is then no system reason to quote.
  return base::Errorf("listen tcp %s: bind failed", addr);
}

}  // namespace

void SetupMetrics(int64_t intervalSeconds) {
  // Zero turns the samples off quietly, and a negative interval does the same with a warning.
  if (intervalSeconds <= 0) {
    if (intervalSeconds < 0) {
      LOG_WARN("[MpCoreService] reportSessionInterval %d is not positive, session samples are off",
               intervalSeconds);
    }
    return;
  }
  // RegisterSampleHandler takes an int, so the value is capped first. With a 32-bit int,
  // 3000000000 becomes 2147483647 instead of a wrapped number.
  const int64_t seconds = std::min<int64_t>(intervalSeconds, INT_MAX);
  auto intake = std::make_shared<SampleIntake>(seconds);
  {
    std::lock_guard<std::mutex> l(State().mu);
    // The first positive interval wins: after a call with 5, a call with 10 changes nothing.
    if (State().intake) return;  // once per process
    State().intake = intake;
  }
  // Only the call that stored its intake gets this far, so the handler is registered at most once.
  // The mutex is already released here.
  if (auto err = quic::RegisterSampleHandler(std::make_shared<sampleHandler>(intake),
                                             static_cast<int>(seconds))) {
    LOG_ERROR("[MpCoreService] register sample handler failed: %v", err);
  }
}

// Null until SetupMetrics has run with a positive interval. The returned copy keeps the intake
// alive for the caller.
std::shared_ptr<SampleIntake> CurrentSampleIntake() {
  std::lock_guard<std::mutex> l(State().mu);
  return State().intake;
}

// Returns the port actually bound, so an address with port 0 lets the system choose and still
// tells the caller which port it got.
base::Result<int> ListenMpCoreGrpcService(const std::string& listenAddr) {
  LOG_INFO("[MpCoreService] StartMpCoreGrpcService, listen %s", listenAddr);
  ServiceState& st = State();
  // Held until the end, so two callers at the same time cannot both pass the started check and
  // build a server.
  std::lock_guard<std::mutex> l(st.mu);
  if (st.started) return base::Error::New("control API service already started");
  auto events = std::make_shared<MpCoreGrpcServer>();
  auto service = std::make_unique<MPCoreServiceImpl>(events);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listenAddr, grpc::InsecureServerCredentials(), &port);
  // gRPC turns SO_REUSEPORT on by default: a second process would then share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // BuildAndStart writes the bound port into port, and a value left at 0 means that the bind
  // failed.
  if (!server || port == 0) {
    if (server) server->Shutdown();
    return ListenError(listenAddr);
  }
  // Set only after the bind succeeded, so a failed listen can be tried again.
  st.started = true;
  // Published only now that the server listens; until then the notifiers find an empty slot and
  // drop their events.
  PublishMpCoreGrpcServer(events);
  st.service = std::move(service);
  st.server = std::move(server);
  grpc::Server* s = st.server.get();
  // Wait blocks until the server has been shut down, so it gets a task of its own. The raw pointer
  // stays valid because ServiceState is never destroyed and its server is never replaced.
  st.serving = base::Spawn("grpc-serve", [s] { s->Wait(); });
  return port;
}

// The variant for callers that cannot go on without the control API: a listen failure is logged as
// fatal instead of being returned.
void StartMpCoreGrpcService(const std::string& listenAddr) {
  auto port = ListenMpCoreGrpcService(listenAddr);
  if (!port.ok()) LOG_FATAL("[MpCoreService] failed to listen: %v", port.error());
}

void StopMpCoreGrpcService() {
  ServiceState& st = State();
  grpc::Server* s = nullptr;
  {
    std::lock_guard<std::mutex> l(st.mu);
    // Does nothing when no server was ever started or another call has already begun the stop.
    if (!st.server || st.stopped) return;
    st.stopped = true;
    // Only the pointer is taken under the lock. Shutdown waits for running handlers, and
    // getPathFlowStatistics takes the same mutex through CurrentSampleIntake, so holding it across
    // Shutdown could deadlock.
    s = st.server.get();
  }
  // A deadline of now cancels every open call and stream at once; Shutdown returns once
  // their handlers have seen it.
  s->Shutdown(std::chrono::system_clock::now());
  // Shutdown lets the Wait in the serving task return, so the join has to come after it.
  st.serving.Join();
}

}  // namespace corvane::localgrpc
