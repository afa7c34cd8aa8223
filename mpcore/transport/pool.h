// The transport pool: per gateway and speed mode a few multipath sessions, each flow given a
// stream or datagram flow on one of them picked at random, or on a newly dialled one. Dead
// sessions are found and dropped at the next dial; there is no background task.
//
// Locking: one pool lock guards every list and is held for the whole of Dial, including the
// handshake of a new session, so all dials of all modes wait while one session is dialled.
// Stop, Dump, GetConnectionID and GetEnablePathNum take the same lock; OpenConn takes none.
// Callers holding the instance lock take it before the pool lock, never the other way round.
// The close hook runs with the pool lock held and must not call back into the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "mpcore/rule/rule_tables.h"
#include "mpcore/rule/speed_mode.h"
#include "mpcore/transport/connection.h"
#include "mpcore/transport/session.h"
#include "mpcore/transport/transport_config.h"

namespace corvane::transport {

// Posted once per new session of a speed mode other than Global, without waiting.
using SessionChan = base::Chan<std::shared_ptr<Session>>;

class Pool {
 public:
  // `rules` receives the per-mode connection-ID lists; none: the process's rules engine.
  explicit Pool(std::shared_ptr<SessionDialer> dialer, rule::RuleTables* rules = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A stream (connType 0) or datagram flow (1) on a session of `mode` to the configured
  // gateways. The configuration should have been through FillDefaults.
  base::Result<std::unique_ptr<Connection>> Dial(const Config& config, rule::SpeedMode mode,
                                                 int connType, bool enablePriority);
  // Closes and forgets every session of the configuration's gateways.
  void Stop(const Config& config);
  // kind "CID", "path", "stream" (anything else: path and stream); cidFilter hexadecimal.
  std::string Dump(const Config& config, std::string_view kind, std::string_view cidFilter);
  // The newest session's connection ID, or "no availiable connection".
  base::Result<uint64_t> GetConnectionID(const Config& config);
  // The newest session's enabled paths, or 0.
  int GetEnablePathNum(const Config& config);

  // The close hook: given the reason of each pooled session found ended (none: no hook).
  void RegisterErrorHandler(std::function<void(base::Error)> handler);
  // The new-session queue (none: new sessions are not posted).
  void RegisterSessionChan(std::shared_ptr<SessionChan> chan);

  // For tests.
  void SetDialer(std::shared_ptr<SessionDialer> dialer);
  void Seed(uint64_t seed);

 private:
  struct connectionContext {
    rule::SpeedMode speedMode;
    std::shared_ptr<Session> session;
  };
  using List = std::list<connectionContext>;

  // Under mu_.
  void pruneLocked(List& list);
  // Takes mu_ for the whole call. `tmpl` is the QUIC settings' template; the mode's copy of it
  // is made only when a session is dialled.
  base::Result<std::unique_ptr<Connection>> openConnection(const Config& config,
                                                           const quic::Config& tmpl,
                                                           rule::SpeedMode mode, int connType,
                                                           bool enablePriority);

  std::mutex mu_;  // the pool lock
  std::shared_ptr<SessionDialer> dialer_;
  rule::RuleTables* rules_;
  std::map<std::string, List> clientConnections_;
  std::function<void(base::Error)> errorHandler_;
  std::shared_ptr<SessionChan> sessionChan_;
  std::mt19937_64 rng_;
};

// The process's pool, over real multipath sessions unless a test replaced its dialer.
Pool& ProcessPool();
void SetProcessPoolDialer(std::shared_ptr<SessionDialer> dialer);

// A stream on `session` as a connection, checking neither the pool nor the session's state.
base::Result<std::unique_ptr<Connection>> OpenConn(Session& session);

}  // namespace corvane::transport
