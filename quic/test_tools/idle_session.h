// A client session over a given connection that no peer answers, for tests that drive its
// loop or its paths by hand (a manual clock, or the system clock when none is given).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/clock.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/internal/crypto/tls_config.h"
#include "quic/session.h"

namespace quic::testing {

// `config`: the populated configuration the session runs with.
inline std::shared_ptr<Session> NewIdleClientSession(std::shared_ptr<Connection> conn,
                                                     base::Clock* clock, Config config) {
  SessionParams p;
  p.perspective = protocol::PerspectiveClient;
  p.connectionID = 0x1122334455667788;
  p.version = protocol::VersionTable.front();
  p.conn = std::move(conn);
  p.config = std::move(config);
  p.clock = clock;
  p.hostname = "gw.test";
  auto tls = std::make_shared<crypto::TLSConfig>();
  tls->ServerName = "gw.test";
  p.tlsConfig = tls;
  auto s = Session::New(std::move(p));
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

inline std::shared_ptr<Session> NewIdleClientSession(std::shared_ptr<Connection> conn,
                                                     base::Clock* clock) {
  return NewIdleClientSession(std::move(conn), clock, PopulateClientConfig(nullptr));
}

}  // namespace quic::testing
